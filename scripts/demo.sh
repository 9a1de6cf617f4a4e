#!/usr/bin/env bash
# The main job: build, then show a simulated controller through the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh build
exec build/tools/quentar demo "$@"

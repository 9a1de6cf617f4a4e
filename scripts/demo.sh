#!/usr/bin/env bash
# The main job: install what building and running the programs needs, build
# only the programs, then show a simulated controller through the library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --programs build
exec build/tools/quentar demo "$@"

// In a cross build the tests run under user-mode emulation, and the kernel
// of the build machine cannot start the target's programs by itself (no
// binfmt handler): those go through the same emulator, while the build
// machine's own programs (brokers, the browser, Python, coreutils) run as
// they are.
#pragma once

#include <string>
#include <vector>

namespace qtest {

// `argv` as given, or behind the emulator's command line when argv[0] (a
// path with a slash) is a program of the target's processor and this is an
// emulated build.
std::vector<std::string> through_emulator(std::vector<std::string> argv);

// Whether the tests run under the emulator. What a test reads of another
// process through /proc (its environment block, its memory) is then the
// emulator's, not the program's.
bool emulated();

}  // namespace qtest

#include "emulator.h"

#include <fstream>
#include <sstream>

namespace qtest {

#ifdef QUENTAR_TEST_EMULATOR
namespace {

// The ELF machine field (bytes 18 and 19), or -1 for anything not ELF. The
// field is in the file's own byte order, so compare it as two bytes.
int machine(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    char head[20] = {};
    if (!file.read(head, sizeof head) || head[0] != '\x7f' || head[1] != 'E' || head[2] != 'L' ||
        head[3] != 'F')
        return -1;
    return (static_cast<unsigned char>(head[18]) << 8) | static_cast<unsigned char>(head[19]);
}

}  // namespace
#endif

std::vector<std::string> through_emulator(std::vector<std::string> argv)
{
#ifdef QUENTAR_TEST_EMULATOR
    // The test itself is a program of the target: the emulator shows it
    // its own file as /proc/self/exe.
    static const int own = machine("/proc/self/exe");
    if (argv.empty() || argv[0].find('/') == std::string::npos || own < 0 ||
        machine(argv[0]) != own)
        return argv;
    std::vector<std::string> all;
    std::istringstream emulator(QUENTAR_TEST_EMULATOR);
    for (std::string word; emulator >> word;)
        all.push_back(word);
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
#else
    return argv;
#endif
}

bool emulated()
{
#ifdef QUENTAR_TEST_EMULATOR
    return true;
#else
    return false;
#endif
}

}  // namespace qtest

/*
 * Makes a folder with mkdtemp(), which fills in the X's with a unique ending; on failure path_
 * stays empty and the destructor removes nothing.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace qtest {

TempDir::TempDir()
{
    char pattern[] = "/tmp/quentar-test-XXXXXX";
    if (mkdtemp(pattern) != nullptr)
        path_ = pattern;
}

TempDir::~TempDir()
{
    std::error_code ignored;
    if (!path_.empty())
        std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string &name, const std::string &text, int mode) const
{
    std::string p = file(name);
    // The unnamed stream closes at the end of this statement, so the text is written before the
    // mode changes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    std::error_code ignored;
    std::filesystem::permissions(p, static_cast<std::filesystem::perms>(mode), ignored);
    return p;
}

}  // namespace qtest

// --demo keeps its history in the temporary directory: in a folder of the
// user's own, never in one that someone else could have made there first.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "demo.h"

namespace {

namespace fs = std::filesystem;

std::string demo_history_path()
{
    std::vector<std::pair<std::string, std::string>> given;
    qd::add_demo_flags(given, 5020);
    for (const auto &[flag, value] : given)
        if (flag == "--history-path")
            return value;
    return {};
}

TEST(DemoFolder, IsTheUsersOwnAndNeverOneOpenToOthers)
{
    char name[] = "/tmp/quentar-demo-tmp-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    const std::string tmp = name;
    setenv("TMPDIR", tmp.c_str(), 1);
    const std::string own = tmp + "/quentard-demo-" + std::to_string(getuid());

    // Made on first use, private, and the same on the next run.
    const std::string first = demo_history_path();
    EXPECT_EQ(first, own + "/history.db");
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    EXPECT_EQ(demo_history_path(), first);

    // A folder anyone may write to (planted, or a link): a fresh one instead.
    chmod(own.c_str(), 0777);
    const std::string planted = demo_history_path();
    EXPECT_NE(planted.rfind(own + "/", 0), 0U) << planted;
    EXPECT_EQ(planted.rfind(tmp + "/quentard-demo-", 0), 0U) << planted;
    fs::remove_all(own);
    fs::create_directory_symlink("/", own);
    const std::string linked = demo_history_path();
    EXPECT_NE(linked.rfind(own + "/", 0), 0U) << linked;

    unsetenv("TMPDIR");
    fs::remove_all(tmp);
}

}  // namespace

// quentar-sim as a program: the ready line, the options, usage errors.
// Every run gets --port 0 and a --duration, so it ends by itself.
#include "child.h"
#include "helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace simtest;

// Writes `text` to a file in gtest's temporary directory and returns its path. The process id in
// the name keeps test programs running at once apart; within one process a repeated `name`
// overwrites the earlier file. The caller removes the file.
std::string temp_file(const std::string &name, const std::string &text)
{
    std::string path =
        ::testing::TempDir() + "quentar_sim_" + std::to_string(getpid()) + "_" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a child is given its path.
    std::ofstream(path) << text;
    return path;
}

TEST(SimProgram, PrintsItsPortAndServesUntilItsDuration)
{
    // The values cover hex, a negative number, which is to read back as its 16-bit two's
    // complement 0xFFFF, and the highest register: 65536 goes out as protocol address 65535.
    Child run = spawn({"--port", "0", "--duration", "2", "--device-type", "150", "--set",
                       "4115=0x123", "--set", "4150=-1", "--set", "65536=7"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        // The device type fills the low byte: 150 is 0x96, so the register reads 0x0396.
        EXPECT_EQ(c.read1(4101), 0x0300 | 150);
        EXPECT_EQ(c.read1(4115), 0x123);
        EXPECT_EQ(c.read1(4150), 0xFFFF);
        EXPECT_EQ(c.read1(65536), 7);
        EXPECT_EQ(c.read1(1), 0);  // no strict bands by default
    }
    finish(run);
    EXPECT_EQ(run.status, 0);
}

TEST(SimProgram, ImageFileStrictBandsPasswordFileAndMaskedVerboseLog)
{
    // The image mixes the accepted forms: a comment line, a blank or `=` as separator, decimal and
    // hex (0x12C is 300), a trailing comment, an empty line, and leading blanks with a tab.
    const std::string image =
        temp_file("image", "# settings\n4150 261\n4151=0x12C   # equalize\n\n  4152\t700\n");
    const std::string password = temp_file("password", "305419896\n");  // 0x12345678
    Child run = spawn({"--port", "0", "--duration", "2", "--image", image, "--password-file",
                       password, "--strict-bands", "--verbose"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        // The inner scope closes the connection while the program still runs, so that its closing
        // can show up in the log checked below.
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.read1(4150), 261);
        EXPECT_EQ(c.read1(4151), 300);
        EXPECT_EQ(c.read1(4152), 700);
        EXPECT_EQ(c.read1(100), -EMBXILADD);
        // The order matters: the same write is refused before the password and accepted after it.
        // The password goes high word first, 0x1234 to 20492 and 0x5678 to 20493.
        EXPECT_EQ(c.write(4150, 262), EMBXSFAIL);
        EXPECT_EQ(c.write(20492, std::vector<uint16_t>{0x1234, 0x5678}), 0);
        EXPECT_EQ(c.write(4150, 262), 0);
        EXPECT_EQ(c.read1(4150), 262);
    }
    finish(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.stderr_text.find("function 16 register 20492 quantity 2 values **** ****"),
              std::string::npos)
        << run.stderr_text;
    EXPECT_NE(run.stderr_text.find("function 6 register 4150 quantity 1 values 262"),
              std::string::npos);
    EXPECT_NE(run.stderr_text.find("connection 1 closed"), std::string::npos);
    // The log prints values in decimal, as the 262 above shows, so a leaked password word would
    // appear as 4660 or 22136.
    EXPECT_EQ(run.stderr_text.find("4660"), std::string::npos);   // 0x1234
    EXPECT_EQ(run.stderr_text.find("22136"), std::string::npos);  // 0x5678
    std::remove(image.c_str());
    std::remove(password.c_str());
}

TEST(SimProgram, PasswordFromTheEnvironment)
{
    SpawnOptions o;
    o.env_password = "0x7";
    Child run = spawn({"--port", "0", "--duration", "1"}, o);
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.write(4150, 262), EMBXSFAIL);
        // The 32-bit password 7 splits into a high word of 0 and a low word of 7.
        EXPECT_EQ(c.write(20492, std::vector<uint16_t>{0, 7}), 0);
        EXPECT_EQ(c.write(4150, 262), 0);
    }
    finish(run);
    EXPECT_EQ(run.status, 0);
}

TEST(SimProgram, UsageErrorsExitWithTwoAndOneLine)
{
    // The first line is valid, so the run must fail on the second alone.
    const std::string bad_image = temp_file("bad_image", "4150 261\n4151 twelve\n");
    const std::string bad_password = temp_file("bad_password", "secret\n");
    // Several cases sit just past a limit: registers 0 and 65537 around 1 to 65536, and values
    // 65536 and -32769 around what 16 bits hold, unsigned or signed.
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"      },
        {"--device-type", "99"},
        {"--set",               "4115"},
        {"--set","0=1"},
        {"--set",         "65537=1"},
        {"--set",               "4115=65536"},
        {"--set","4115=0x1FFFF"},
        {"--set",         "4115=-32769"},
        {"--set",               "4115=0x"},
        {"--duration",    "0"},
        {"--image",         "/nonexistent/quentar/image"},
        {"--image",               bad_image},
        {"--password-file","/nonexistent/quentar/password"},
        {"--password-file",    bad_password},
        {"stray-argument"              },
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        std::vector<std::string> full{"--port", "0"};
        full.insert(full.end(), args.begin(), args.end());
        // The duration ends a run that wrongly accepts its arguments. The `--duration 0` case goes
        // without it, so that its own value is the only one given.
        if (args[0] != "--duration")
            full.insert(full.end(), {"--duration", "1"});
        Child run = spawn(full);
        ASSERT_GT(run.pid, 0);
        finish(run, 3000ms);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.stderr_text.rfind("quentar-sim: ", 0), 0u) << run.stderr_text;
        EXPECT_EQ(std::count(run.stderr_text.begin(), run.stderr_text.end(), '\n'), 1)
            << run.stderr_text;
    }
    {
        // This case stands apart because the loop puts `--port 0` before its arguments. 70000 is
        // above 65535, the highest TCP port.
        Child run = spawn({"--port", "70000", "--duration", "1"});
        finish(run, 3000ms);
        EXPECT_EQ(run.status, 2);
    }
    std::remove(bad_image.c_str());
    std::remove(bad_password.c_str());
}

TEST(SimProgram, HelpListsTheOptions)
{
    Child run = spawn({"--help"});
    ASSERT_GT(run.pid, 0);
    // Help is expected on standard output with status 0, unlike the usage errors, which go to
    // standard error with status 2.
    const std::string text = read_all(run.out, 3000ms);
    finish(run, 3000ms);
    EXPECT_EQ(run.status, 0);
    for (const char *option :
         {"--address", "--port", "--device-type", "--set", "--image", "--strict-bands",
          "--password-file", "--duration", "--idle-timeout", "--max-connections", "--verbose"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace

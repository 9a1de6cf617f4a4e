// quentar-sim as a program: the ready line, the options, usage errors.
// Every run gets --port 0 and a --duration, so it ends by itself.
#include "helpers.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

using namespace simtest;

struct Child {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
    int status = -1;  // exit code once finished, -1 if killed or unknown
    std::string stderr_text;
};

// Starts the program with the given arguments; QUENTAR_SIM_PASSWORD is
// passed only when given here.
Child spawn(const std::vector<std::string> &args, const std::string &env_password = {})
{
    Child run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return run;
    if (pipe2(err, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return run;
    }
    std::vector<std::string> argv_s{QUENTAR_SIM_PROGRAM};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &s : argv_s)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QUENTAR_SIM_PASSWORD=", 21) != 0)
            env_s.emplace_back(*e);
    if (!env_password.empty())
        env_s.push_back("QUENTAR_SIM_PASSWORD=" + env_password);
    std::vector<char *> envp;
    for (auto &s : env_s)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawn(&run.pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    run.out = out[0];
    run.err = err[0];
    return run;
}

// Reads one line from fd, within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    const auto end = Clock::now() + limit;
    while (line.size() < 256) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// Reads fd until its end, within `limit`.
std::string read_all(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    const auto end = Clock::now() + limit;
    while (text.size() < 65536) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for the program to end (killing it past `limit`) and collects its
// stderr.
void finish(Child &run, std::chrono::milliseconds limit = 6000ms)
{
    if (run.pid > 0) {
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, limit);
        if (!ended) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
        }
        run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.pid = -1;
    }
    if (run.err >= 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(run.err, buf, sizeof buf)) > 0)
            run.stderr_text.append(buf, static_cast<std::size_t>(n));
        close(run.err);
        run.err = -1;
    }
    if (run.out >= 0)
        close(run.out);
    run.out = -1;
}

// The port from the ready line, or 0.
int ready_port(Child &run)
{
    const std::string line = read_line(run.out, 5000ms);
    int port = 0;
    if (std::sscanf(line.c_str(), "port %d", &port) != 1)
        return 0;
    return port;
}

std::string temp_file(const std::string &name, const std::string &text)
{
    const std::string path =
        ::testing::TempDir() + "quentar_sim_" + std::to_string(getpid()) + "_" + name;
    std::ofstream(path) << text;
    return path;
}

TEST(SimProgram, PrintsItsPortAndServesUntilItsDuration)
{
    Child run = spawn({"--port", "0", "--duration", "2", "--device-type", "150", "--set",
                       "4115=0x123", "--set", "4150=-1", "--set", "65536=7"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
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
    const std::string image =
        temp_file("image", "# settings\n4150 261\n4151=0x12C   # equalize\n\n  4152\t700\n");
    const std::string password = temp_file("password", "305419896\n");  // 0x12345678
    Child run = spawn({"--port", "0", "--duration", "2", "--image", image, "--password-file",
                       password, "--strict-bands", "--verbose"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.read1(4150), 261);
        EXPECT_EQ(c.read1(4151), 300);
        EXPECT_EQ(c.read1(4152), 700);
        EXPECT_EQ(c.read1(100), -EMBXILADD);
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
    EXPECT_EQ(run.stderr_text.find("4660"), std::string::npos);   // 0x1234
    EXPECT_EQ(run.stderr_text.find("22136"), std::string::npos);  // 0x5678
    std::remove(image.c_str());
    std::remove(password.c_str());
}

TEST(SimProgram, PasswordFromTheEnvironment)
{
    Child run = spawn({"--port", "0", "--duration", "1"}, "0x7");
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.write(4150, 262), EMBXSFAIL);
        EXPECT_EQ(c.write(20492, std::vector<uint16_t>{0, 7}), 0);
        EXPECT_EQ(c.write(4150, 262), 0);
    }
    finish(run);
    EXPECT_EQ(run.status, 0);
}

TEST(SimProgram, UsageErrorsExitWithTwoAndOneLine)
{
    const std::string bad_image = temp_file("bad_image", "4150 261\n4151 twelve\n");
    const std::string bad_password = temp_file("bad_password", "secret\n");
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
    const std::string text = read_all(run.out, 3000ms);
    finish(run, 3000ms);
    EXPECT_EQ(run.status, 0);
    for (const char *option : {"--address", "--port", "--device-type", "--set", "--image",
                               "--strict-bands", "--password-file", "--duration", "--verbose"})
        EXPECT_NE(text.find(option), std::string::npos) << option;
}

}  // namespace

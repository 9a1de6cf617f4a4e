// quentar-sim as a program against hostile surroundings: too few
// descriptors, a log nobody reads, signals, address texts, and registers
// changed on standard input while it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "helpers.h"

namespace {

using namespace simtest;

// CPU time the process has used so far (user + system), in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)  // state ... cmajflt: fields 3-13
        fields >> skip;
    long user = -1, system = -1;
    fields >> user >> system;
    return user < 0 || system < 0 ? -1 : user + system;
}

TEST(SimProgramHostile, OutOfDescriptorsItRestsAndStillServesANewClient)
{
    // Twenty descriptors: the standard three, the listener, the wake-up
    // pipe, the signal descriptor and a dozen for connections.
    SpawnOptions o;
    o.wrapper = {"prlimit", "--nofile=20:20", "--"};
    Child run = spawn({"--port", "0", "--duration", "8"}, o);
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    std::vector<std::unique_ptr<RawConn>> crowd;
    for (int i = 0; i < 40; ++i) {
        crowd.push_back(std::make_unique<RawConn>(port));
        ASSERT_TRUE(crowd.back()->ok());  // in the backlog at least
    }
    std::this_thread::sleep_for(300ms);
    const long before = cpu_ticks(run.pid);
    std::this_thread::sleep_for(1000ms);
    const long after = cpu_ticks(run.pid);
    ASSERT_GE(before, 0);
    const long hz = sysconf(_SC_CLK_TCK);
    EXPECT_LT(after - before, hz / 4) << "CPU ticks in 1 s, " << hz << " a second";
    {
        Client c(port, 2000ms);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.read1(4101), 0x0300 | 251);
    }
    kill(run.pid, SIGTERM);
    finish(run);
    EXPECT_EQ(run.status, 0) << run.stderr_text;
}

TEST(SimProgramHostile, AVerboseLogNobodyReadsNeitherStopsServingNorSigterm)
{
    Child run = spawn({"--port", "0", "--duration", "20", "--verbose"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    // 3000 requests log some 180 KiB, far more than a pipe holds.
    {
        Client c(port, 1000ms);
        ASSERT_TRUE(c.connected());
        int failed = 0;
        for (int i = 0; i < 3000 && failed < 5; ++i)
            failed += c.read1(4115) != 272;
        EXPECT_EQ(failed, 0);
    }
    // Output flows again: the lines that could not wait are counted.
    std::mutex mu;
    std::string text;
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        while (reading.load()) {
            const std::string more = read_all(run.err, 50ms);
            std::lock_guard lock(mu);
            text += more;
        }
    });
    const auto seen = [&](const char *what) {
        std::lock_guard lock(mu);
        return text.find(what) != std::string::npos;
    };
    // The lines queued while the pipe was full go out first; the next line
    // logged after them comes with the count of those dropped.
    {
        Client c(port, 1000ms);
        ASSERT_TRUE(c.connected());
        EXPECT_TRUE(wait_until(
            [&] {
                EXPECT_EQ(c.read1(4115), 272);
                return seen(" log lines dropped\n");
            },
            3000ms));
    }
    EXPECT_TRUE(wait_until([&] { return seen("connection 2 closed"); }, 2000ms));
    const auto t0 = Clock::now();
    kill(run.pid, SIGTERM);
    int status = 0;
    const bool ended =
        wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, 3000ms);
    const auto took = Clock::now() - t0;
    reading = false;
    reader.join();
    if (ended)
        run.pid = -1;
    finish(run);
    EXPECT_TRUE(ended);
    EXPECT_LT(took, 1000ms);
}

class SimProgramSignal : public ::testing::TestWithParam<int> {};

TEST_P(SimProgramSignal, StopsItWithinASecond)
{
    Child run = spawn({"--port", "0", "--duration", "20", "--verbose"});
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    RawConn idle(port);  // a client that stays connected
    ASSERT_TRUE(idle.ok());
    const auto t0 = Clock::now();
    kill(run.pid, GetParam());
    int status = 0;
    const bool ended =
        wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, 3000ms);
    EXPECT_TRUE(ended);
    EXPECT_LT(Clock::now() - t0, 1000ms);
    if (ended) {
        run.pid = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    finish(run);
}

INSTANTIATE_TEST_SUITE_P(Signals, SimProgramSignal, ::testing::Values(SIGTERM, SIGINT));

// Without standard input its number must not go to a socket or the signal
// descriptor, which would then be read as control lines.
TEST(SimProgramControl, WithoutStandardInputItServesAndStops)
{
    SpawnOptions o;
    o.stdin_closed = true;
    Child run = spawn({"--port", "0", "--duration", "20"}, o);
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    for (int i = 0; i < 3; ++i) {
        Client c(port);
        ASSERT_TRUE(c.connected());
        EXPECT_EQ(c.read1(4115), 272);
    }
    kill(run.pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, 1000ms));
    run.pid = -1;
    finish(run);
    EXPECT_EQ(run.stderr_text, "");
}

struct AddressRun {
    const char *text;
    int status;           // exit status; 0: it served 127.0.0.1
    const char *message;  // the start of its one stderr line
};

void PrintTo(const AddressRun &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class SimProgramAddress : public ::testing::TestWithParam<AddressRun> {};

TEST_P(SimProgramAddress, ListensExactlyWhereItIsTold)
{
    const AddressRun &c = GetParam();
    Child run = spawn({"--address", c.text, "--port", "0", "--duration", "1"});
    ASSERT_GT(run.pid, 0);
    if (c.status == 0) {
        const int port = ready_port(run);
        ASSERT_GT(port, 0);
        Client client(port);
        ASSERT_TRUE(client.connected());
        EXPECT_EQ(client.read1(4115), 272);
    }
    finish(run, 3000ms);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.stderr_text.rfind(c.message, 0), 0u) << run.stderr_text;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SimProgramAddress,
    ::testing::Values(
        AddressRun{"0.0.0.0", 0, ""},
        AddressRun{"0.1.2.3", 1,
                   "quentar-sim: cannot listen on 0.1.2.3 port 0: Cannot assign requested address"},
        AddressRun{"127.1", 2,
                   "quentar-sim: --address 127.1: expected a dotted-decimal IPv4 address"},
        AddressRun{"localhost", 2, "quentar-sim: --address localhost: expected a dotted-decimal"},
        AddressRun{"00.0.0.0", 2, "quentar-sim: --address 00.0.0.0: expected a dotted-decimal"}));

TEST(SimProgramControl, SetLinesOnStandardInputChangeRegisters)
{
    SpawnOptions o;
    o.stdin_pipe = true;
    Child run = spawn({"--port", "0", "--duration", "5"}, o);
    ASSERT_GT(run.pid, 0);
    const int port = ready_port(run);
    ASSERT_GT(port, 0);
    const std::string lines = "set 4115 0x123\n\nset 4116=-1\nreset 4117 1\nset 65537 1\n"
                              "set 4150 270";  // no line end yet: not taken
    ASSERT_EQ(write(run.in, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    Client c(port);
    ASSERT_TRUE(c.connected());
    EXPECT_TRUE(wait_until([&] { return c.read1(4116) == 0xFFFF; }, 2000ms));
    EXPECT_EQ(c.read1(4115), 0x123);
    EXPECT_EQ(c.read1(4150), 272);
    ASSERT_EQ(write(run.in, "\n", 1), 1);
    EXPECT_TRUE(wait_until([&] { return c.read1(4150) == 270; }, 2000ms));
    close(run.in);  // the end of standard input stops nothing
    run.in = -1;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(c.read1(4115), 0x123);
    kill(run.pid, SIGTERM);
    finish(run);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.stderr_text, "quentar-sim: standard input line 4: expected set REG VALUE\n"
                               "quentar-sim: standard input line 5: expected set REG VALUE\n");
}

}  // namespace

// What a failed transaction leaves on the connection: a reply that comes
// after the library gave up on it, the rest of a reply that stalled, bytes
// behind a reply. Each later transaction must get its own reply. Also the
// controller that never answers, and writes on a socket the controller has
// closed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fault_helpers.h"

namespace {

using namespace std::chrono_literals;
using ftest::volts_text;
using K = qsim::Fault::Kind;

constexpr char kLoopback[] = "127.0.0.1";

class StaleReplies : public qtest::Connected {
  protected:
    void SetUp() override
    {
        ftest::default_sigpipe();
        qtest::Connected::SetUp();
    }

    // Reads battery volts after the controller was given `tenths`.
    std::string read_volts(int tenths)
    {
        sim.set(4115, static_cast<uint16_t>(tenths));
        return GetFormatedQuentarFldVal(14);
    }

    // Waits until the simulator has sent every reply it still held back.
    void wait_until_sent()
    {
        ASSERT_TRUE(qtest::eventually([&] { return sim.unsent_replies() == 0; }, 5s));
    }

    // Each read from now on shows the value the controller held for it.
    void expect_own_values(int first)
    {
        for (int tenths = first; tenths < first + 5; ++tenths)
            EXPECT_EQ(read_volts(tenths), volts_text(tenths));
    }
};

// The reply comes 0.3 s after the 10 s response timeout, while the host is
// between two calls; the next read must not take it for its own.
TEST_F(StaleReplies, ReplyAfterTheResponseTimeoutIsDiscarded)
{
    sim.push_fault({K::LateAnswer, 0, 10300});
    const auto start = ftest::Clock::now();
    EXPECT_EQ(read_volts(101), "ProgramError");
    EXPECT_GE(ftest::Clock::now() - start, 10s);
    ASSERT_NO_FATAL_FAILURE(wait_until_sent());
    EXPECT_EQ(read_volts(202), "20.2");
    expect_own_values(300);
    EXPECT_EQ(ftest::opened(sim), 0);  // the same connection throughout
}

// The same with the byte timeout: half the reply, then nothing for 0.7 s.
TEST_F(StaleReplies, RestOfAStalledReplyIsDiscarded)
{
    sim.push_fault({K::PauseMidAnswer, 0, 700});
    const auto start = ftest::Clock::now();
    EXPECT_EQ(read_volts(101), "ProgramError");
    const auto took = ftest::Clock::now() - start;
    EXPECT_GE(took, 450ms);  // the 0.5 s byte timeout, not the 10 s one
    EXPECT_LT(took, 2s);
    ASSERT_NO_FATAL_FAILURE(wait_until_sent());
    EXPECT_EQ(read_volts(202), "20.2");
    expect_own_values(300);
}

// A write whose reply stalls, then reads: the stale write reply is dropped.
TEST_F(StaleReplies, StalledWriteReplyIsDiscarded)
{
    sim.push_fault({K::PauseMidAnswer, 0, 700});
    EXPECT_EQ(writeQ16StringRegister(4150, "270"), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Error While Writing to Quentar");
    ASSERT_NO_FATAL_FAILURE(wait_until_sent());
    EXPECT_EQ(writeQ16StringRegister(4150, "271"), 271);
    expect_own_values(300);
}

// Bytes behind a good reply are not looked for on the normal path (that
// would cost a system call per request): the read that runs into them
// fails, and from the one after, every read has its own value again.
TEST_F(StaleReplies, StrayBytesCostOneRead)
{
    sim.push_fault({K::StrayBytes});
    EXPECT_EQ(read_volts(101), "10.1");
    EXPECT_EQ(read_volts(202), "ProgramError");
    expect_own_values(300);
    EXPECT_EQ(ftest::opened(sim), 0);
}

// A detection read that is never answered: -3 after the 10 s response
// timeout, the library text in the error text and on stderr, and the
// connection kept and usable.
TEST(NoAnswer, DetectionReadTimesOutAfterTenSeconds)
{
    ftest::default_sigpipe();
    qsim::Simulator sim(qtest::sim_options());
    ASSERT_TRUE(sim.start());
    sim.push_fault({K::NoAnswer});
    int result = 0;
    std::string err;
    {
        qtest::Capture capture(stderr);
        result = ConnectToQuentar(kLoopback, sim.port());
        err = capture.text();
    }
    const auto returned = ftest::Clock::now();
    EXPECT_EQ(result, -3);
    EXPECT_STREQ(GetLastQProgramError(), "Connection timed out\n");
    EXPECT_EQ(err, "Connection timed out\n");
    const auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto waited = returned - requests[0].time;
    EXPECT_GE(waited, 9900ms);
    EXPECT_LT(waited, 11500ms);

    sim.set(4115, 141);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "14.1");
    EXPECT_EQ(ftest::opened(sim), 1);
    EXPECT_EQ(DisconnectQuentar(), 1);
}

// Writing on a socket that the controller has closed gets EPIPE, which
// must reach the host as a failed call, never as a SIGPIPE.
TEST(ClosedSocket, WritingOnItRaisesNoSignal)
{
    ftest::default_sigpipe();
    qsim::Simulator sim(qtest::sim_options());
    ASSERT_TRUE(sim.start());
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    sim.stop();
    std::string lines;
    for (int i = 0; i < 3; ++i) {
        qtest::Capture capture(stderr);
        EXPECT_STREQ(GetFormatedQuentarFldVal(109), "ProgramError");
        lines += capture.text();
    }
    EXPECT_NE(lines.find("Broken pipe\n"), std::string::npos) << lines;
    EXPECT_EQ(writeQ16StringRegister(4150, "1"), -1);
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_EQ(SetWriteLockPassword("1"), -1);
    EXPECT_EQ(writeQLrFlag4354(1), -1);
    EXPECT_EQ(DisconnectQuentar(), 1);
}

}  // namespace

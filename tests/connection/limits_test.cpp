// Connecting at the edges: the highest TCP port, an attempt that nobody
// answers, and a system that refuses to make a socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "capture.h"
#include "failing_socket.h"
#include "fixture.h"
#include "quentardll.h"

namespace {

constexpr char kLoopback[] = "127.0.0.1";

TEST(ConnectLimits, HighestPortIsAPort)
{
    qsim::Options options = qtest::sim_options();
    options.port = 65535;
    qsim::Simulator sim(options);
    if (!sim.start())
        GTEST_SKIP() << "port 65535 is taken on this machine";
    EXPECT_EQ(ConnectToQuentar(kLoopback, 65535), 251) << GetLastQProgramError();
    EXPECT_EQ(DisconnectQuentar(), 1);
}

// A listener that never accepts, with its queue full: a further attempt to
// connect is never answered.
class FullBacklog : public ::testing::Test {
  protected:
    void SetUp() override
    {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(listener_, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ASSERT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ASSERT_EQ(listen(listener_, 0), 0);
        ASSERT_EQ(getsockname(listener_, reinterpret_cast<sockaddr *>(&addr), &len), 0);
        port_ = ntohs(addr.sin_port);
        // Connect until an attempt stays pending: the queue is full then.
        for (int i = 0; i < 16; ++i) {
            const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ASSERT_GE(s, 0);
            fillers_.push_back(s);
            const int rc = connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << errno;
            pollfd p{s, POLLOUT, 0};
            if (poll(&p, 1, 300) == 0)
                return;
        }
        FAIL() << "the listener's queue never filled";
    }
    void TearDown() override
    {
        for (const int s : fillers_)
            close(s);
        if (listener_ >= 0)
            close(listener_);
    }

    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(FullBacklog, UnansweredAttemptIsReportedAsATimeout)
{
    qtest::Capture err(stderr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectToQuentar(kLoopback, port_), -1);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The attempt is given the response timeout of 10 s.
    EXPECT_GE(waited, std::chrono::milliseconds(9900));
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_EQ(err.text(), "Quentar Connection failed: Connection timed out");
    EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Connection timed out\n");
    EXPECT_EQ(DisconnectQuentar(), -1);
}

TEST(NoSockets, LongLibraryTextIsCutAndTheMessageKeepsItsLineEnd)
{
    qtest::Capture err(stderr);
    qtest_fail_socket = 1;
    const int32_t result = ConnectToQuentar(kLoopback, 502);
    qtest_fail_socket = 0;
    EXPECT_EQ(result, -1);
    // The line on standard error has the whole text...
    EXPECT_EQ(err.text(), "Quentar Connection failed: Address family not supported by protocol");
    // ...the message holds what fits in 63 characters with its line end.
    EXPECT_STREQ(GetLastQProgramError(),
                 "Quentar Connection failed:Address family not supported by prot\n");
    EXPECT_EQ(DisconnectQuentar(), -1);
}

}  // namespace

// A host with many open files. libmodbus waits on its socket with select(),
// whose descriptor set ends at FD_SETSIZE (1024): a socket numbered 1024 or
// more would be written past the set. The library must refuse to connect
// instead, with the connection-failure texts, and connect again as soon as a
// lower number is free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace {

constexpr char kLoopback[] = "127.0.0.1";

// Holds every free descriptor below FD_SETSIZE open on /dev/null.
class Descriptors {
  public:
    Descriptors()
    {
        for (int i = 0; i < FD_SETSIZE; ++i) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            if (fd >= FD_SETSIZE) {
                close(fd);
                break;
            }
            held_.push_back(fd);
        }
    }
    ~Descriptors()
    {
        for (const int fd : held_)
            close(fd);
    }
    Descriptors(const Descriptors &) = delete;
    Descriptors &operator=(const Descriptors &) = delete;

    // The lowest descriptor a new file would get now.
    static int next()
    {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd;
    }

    // Frees the `n` highest held descriptors.
    void release_top(int n)
    {
        for (int i = 0; i < n && !held_.empty(); ++i) {
            close(held_.back());
            held_.pop_back();
        }
    }

  private:
    std::vector<int> held_;
};

class ManyOpenFiles : public ::testing::Test {
  protected:
    void SetUp() override
    {
        rlimit limit{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
        const rlim_t wanted = 4096;
        if (limit.rlim_cur < wanted) {
            if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < FD_SETSIZE + 64)
                GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low to test";
            limit.rlim_cur =
                limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
            if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
                GTEST_SKIP() << "cannot raise the descriptor limit";
        }
        // The simulator runs in this process and needs descriptors of its
        // own: it listens before the rest are taken.
        ASSERT_TRUE(sim.start());
    }
    void TearDown() override { DisconnectQuentar(); }

    qsim::Simulator sim{qtest::sim_options()};
};

TEST_F(ManyOpenFiles, NoSocketAtOrAboveFdSetsizeReachesTheModbusLibrary)
{
    std::string err;
    {
        Descriptors taken;
        ASSERT_GE(Descriptors::next(), FD_SETSIZE);
        qtest::Capture capture(stderr);
        EXPECT_EQ(ConnectToQuentar(kLoopback, sim.port()), -1);
        err = capture.text();
        EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Too many open files\n");
        EXPECT_EQ(DisconnectQuentar(), -1);
        EXPECT_STREQ(GetFormatedQuentarFldVal(14), "ProgramError");
    }
    EXPECT_EQ(err, "Quentar Connection failed: Too many open files");
    EXPECT_TRUE(sim.events().empty()) << "a connection was attempted";

    // Descriptors free again: connecting works.
    ASSERT_LT(Descriptors::next(), FD_SETSIZE);
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
}

TEST_F(ManyOpenFiles, TheHighestNumbersBelowFdSetsizeAreUsable)
{
    Descriptors taken;
    // 1022 for the library's socket, 1023 for the simulator's end of it.
    taken.release_top(2);
    ASSERT_EQ(Descriptors::next(), FD_SETSIZE - 2);
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    sim.set(4115, 131);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "13.1");
    EXPECT_EQ(writeQ16StringRegister(4150, "270"), 270);
    EXPECT_EQ(DisconnectQuentar(), 1);
}

TEST_F(ManyOpenFiles, AConnectionThatStandsIsReplacedOnlyWhenASlotIsFree)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    ASSERT_TRUE(qtest::eventually([&] { return sim.open_connections() == 1; }));
    Descriptors taken;
    // Reconnecting first closes the connection that stood, which frees its
    // descriptor for the new socket; the simulator needs one more.
    taken.release_top(1);
    EXPECT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    EXPECT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
}

}  // namespace

// Long runs: many connections made and dropped, many reads. Afterwards the
// process holds the descriptors it held before and about the memory.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "capture.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace {

constexpr char kLoopback[] = "127.0.0.1";
constexpr int kCycles = 10000;
constexpr int kReads = 100000;
// Resident memory may move by a few pages (allocator, stack, page cache of
// the program itself); one context (a few hundred bytes) per connection
// would add megabytes.
constexpr long kRssSlackKiB = 512;

int open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int n = 0;
    while (const dirent *e = readdir(dir))
        n += e->d_name[0] != '.';
    closedir(dir);
    return n - 1;  // the directory's own
}

long resident_kib()
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

class LongRun : public ::testing::Test {
  protected:
    static qsim::Options options()
    {
        qsim::Options o = qtest::sim_options();
        o.max_events = 16;  // the simulator's log must not grow the process
        o.lifetime = std::chrono::minutes(5);
        return o;
    }
    void SetUp() override { ASSERT_TRUE(sim.start()); }
    void TearDown() override { DisconnectQuentar(); }

    // The simulator closes its end of a dropped connection a moment later.
    void settle()
    {
        ASSERT_TRUE(qtest::eventually([&] { return sim.open_connections() == 0; }));
    }

    // Every tenth cycle also takes the two ways a connection ends inside
    // ConnectToQuentar: refused, and a controller of no accepted type.
    void connect_cycles(int n)
    {
        qtest::Capture quiet(stderr);  // the refused connections' lines
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251) << "cycle " << i;
            ASSERT_EQ(DisconnectQuentar(), 1);
            if (i % 10 == 0) {
                ASSERT_EQ(ConnectToQuentar(kLoopback, 0), -1);
                sim.push_fault({qsim::Fault::Kind::ReadValue, 0, 0, 0});
                ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), -2);
            }
        }
        settle();
    }

    qsim::Simulator sim{options()};
};

TEST_F(LongRun, TenThousandConnectionsLeaveNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(connect_cycles(200));  // warm up
    const int fds = open_descriptors();
    const long rss = resident_kib();
    ASSERT_GT(fds, 0);
    ASSERT_GT(rss, 0);

    ASSERT_NO_FATAL_FAILURE(connect_cycles(kCycles));

    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_LE(resident_kib(), rss + kRssSlackKiB) << "from " << rss << " kB";
    std::printf("%d connect/disconnect cycles (and %d refused, %d not detected): descriptors %d -> "
                "%d, VmRSS %ld -> %ld kB\n",
                kCycles, kCycles / 10, kCycles / 10, fds, open_descriptors(), rss, resident_kib());
}

TEST_F(LongRun, HundredThousandReadsLeaveNothingBehind)
{
    ASSERT_EQ(ConnectToQuentar(kLoopback, sim.port()), 251);
    // One of each kind: one register, two, the MAC address, the name, a
    // label, a derived block item.
    const auto read = [](int i) {
        switch (i % 6) {
        case 0:
            return std::strcmp(GetFormatedQuentarFldVal(14), "ProgramError") != 0;
        case 1:
            return std::strcmp(GetFormatedQuentarFldVal(25), "ProgramError") != 0;
        case 2:
            return std::strcmp(GetFormatedQuentarFldVal(5), "ProgramError") != 0;
        case 3:
            return std::strcmp(GetFormatedQuentarFldVal(109), "ProgramError") != 0;
        case 4:
            return std::strcmp(GetFormatedQuentarFldVal(174), "ProgramError") != 0;
        default:
            return std::strcmp(GetQFieldByBlock(3, 7), "ProgramError") != 0;
        }
    };
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(read(i));
    const int fds = open_descriptors();
    const long rss = resident_kib();

    int failed = 0;
    for (int i = 0; i < kReads; ++i)
        failed += !read(i);
    EXPECT_EQ(failed, 0);

    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_LE(resident_kib(), rss + kRssSlackKiB) << "from " << rss << " kB";
    std::printf("%d reads: descriptors %d -> %d, VmRSS %ld -> %ld kB\n", kReads, fds,
                open_descriptors(), rss, resident_kib());
    EXPECT_EQ(DisconnectQuentar(), 1);
    ASSERT_NO_FATAL_FAILURE(settle());
}

}  // namespace

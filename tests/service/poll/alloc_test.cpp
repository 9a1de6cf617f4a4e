// The poll thread's work per read in the steady state: the library call,
// the last-field record and the field model's reading of the text, into a
// reading that already held a value. None of it may allocate: counted as
// the library's own allocation test counts (tests/alloc), on this thread
// only, while the simulator serves on its own.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../../alloc/counting_allocator.h"
#include "base/config.h"
#include "poll/controller.h"
#include "poll/plan.h"
#include "quentar_sim.h"
#include "store/store.h"

namespace {

struct Sweeps {
    qsim::Simulator sim;
    std::vector<qd::Reading> readings;

    Sweeps() : sim(options())
    {
        if (!sim.start())
            return;
        qd::Settings settings;
        settings.blocks = {"identity", "status", "settings"};
        for (const qd::ReadSpec &s : qd::build_plan(settings)) {
            qd::Reading r;
            r.entry = s.entry;
            r.key = s.key;
            r.group = s.group;
            r.block = s.block;
            r.item = s.item;
            readings.push_back(r);
        }
    }
    static qsim::Options options()
    {
        qsim::Options o;
        o.lifetime = std::chrono::minutes(2);
        return o;
    }
    // One read of every planned value; how many of them succeeded.
    int sweep()
    {
        int ok = 0;
        for (qd::Reading &r : readings) {
            const qd::controller::Read read = r.block != 0
                                                  ? qd::controller::read_block_item(r.block, r.item)
                                                  : qd::controller::read_field(r.item);
            if (read.ok && qd::interpret(r, read))
                ++ok;
        }
        return ok;
    }
};

TEST(PollAllocations, ReadsOfEveryPlannedValueMakeNoHeapAllocation)
{
    Sweeps s;
    ASSERT_TRUE(s.sim.running());
    ASSERT_TRUE(qd::controller::connect("127.0.0.1", s.sim.port()).ok);
    const int planned = static_cast<int>(s.readings.size());
    ASSERT_GT(planned, 60);
    for (int i = 0; i < 3; ++i)  // each reading holds a value
        ASSERT_EQ(s.sweep(), planned);

    qalloc::start();
    int ok = 0;
    for (int i = 0; i < 20; ++i)
        ok += s.sweep();
    const qalloc::Counts counts = qalloc::stop();
    qd::controller::disconnect();
    EXPECT_EQ(ok, 20 * planned);
    EXPECT_EQ(counts.allocations, 0) << "over " << 20 * planned << " reads";
    EXPECT_EQ(counts.frees, 0);
}

}  // namespace

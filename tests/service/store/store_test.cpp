// When a reading counts as current: the controller up, and the value read
// within two of its periods (plus a second of slack); identity texts for
// as long as the connection lasts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "store/store.h"

namespace {

using namespace std::chrono_literals;

struct FreshCase {
    const char *what;
    qd::Group group;
    double age_s;
    bool up;
    bool fresh;
};
// Interval 10 s, settings every 6 sweeps (60 s).
const FreshCase kCases[] = {
    {"status just read",                qd::Group::Status,   0,      true,  true },
    {"status two periods and a second", qd::Group::Status,   21,     true,  true },
    {"status a moment later",           qd::Group::Status,   21.5,   true,  false},
    {"status three periods",            qd::Group::Status,   30,     true,  false},
    {"field as status",                 qd::Group::Field,    21.5,   true,  false},
    {"settings two of their periods",   qd::Group::Settings, 121,    true,  true },
    {"settings a moment later",         qd::Group::Settings, 122,    true,  false},
    {"identity, however old",           qd::Group::Identity, 100000, true,  true },
    {"anything while down",             qd::Group::Status,   0,      false, false},
    {"identity while down",             qd::Group::Identity, 0,      false, false},
};

TEST(Freshness, TwoPeriodsAndASecond)
{
    const auto now = qd::WallClock::now();
    for (const FreshCase &c : kCases) {
        SCOPED_TRACE(c.what);
        qd::Sweep sweep;
        sweep.interval_s = 10;
        sweep.settings_every = 6;
        sweep.up = c.up;
        qd::Reading r;
        r.group = c.group;
        r.ok = true;
        r.ever = true;
        r.read_at = now - std::chrono::duration_cast<qd::WallClock::duration>(
                              std::chrono::duration<double>(c.age_s));
        EXPECT_EQ(sweep.fresh(r, now), c.fresh);
    }
    qd::Sweep sweep;
    sweep.up = true;
    const qd::Reading never;
    EXPECT_FALSE(sweep.fresh(never, now)) << "never read";
}

}  // namespace

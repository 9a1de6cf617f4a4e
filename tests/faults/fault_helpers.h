// Helpers of the fault tests: the library's visible state as one value, the
// operations under test, and what each leaves behind when it fails.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace ftest {

using Clock = std::chrono::steady_clock;

// Everything a host can see of the library's state.
struct Snapshot {
    std::string unit;
    std::string error;
    bool has_name = false;
    std::string name;
    int32_t index = 0;
    int32_t reg = 0;
    int32_t raw = 0;

    static Snapshot take()
    {
        Snapshot s;
        s.unit = GetLastQFieldSufx();
        s.error = GetLastQProgramError();
        const char *name = GetLastQFieldName();
        s.has_name = name != nullptr;
        s.name = name != nullptr ? name : "";
        s.index = GetLastQFieldNumber();
        s.reg = GetLastQModbus();
        s.raw = GetLastQrawDat();
        return s;
    }
};

inline void expect_same(const Snapshot &a, const Snapshot &b)
{
    EXPECT_EQ(a.unit, b.unit);
    EXPECT_EQ(a.error, b.error);
    EXPECT_EQ(a.has_name, b.has_name);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.index, b.index);
    EXPECT_EQ(a.reg, b.reg);
    EXPECT_EQ(a.raw, b.raw);
}

// What one call gave back and left behind.
struct Outcome {
    int result = 0;          // integer result, or 1 / 0 for the text reads
    std::string value;       // value text of the text reads
    std::string err_stream;  // what it printed on stderr
    Snapshot before;
    Snapshot after;
    std::chrono::milliseconds took{};
};

// A SIGPIPE raised in the host ends the test process: nothing here catches
// or ignores it.
inline void default_sigpipe()
{
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

inline int count_events(const qsim::Simulator &sim, qsim::Event::Kind kind)
{
    int n = 0;
    for (const qsim::Event &e : sim.events())
        n += e.kind == kind;
    return n;
}

inline int opened(const qsim::Simulator &sim)
{
    return count_events(sim, qsim::Event::Kind::Opened);
}

// Values for a read that must show its own reply: 4115 (battery volts,
// tenths) holds `tenths`.
inline std::string volts_text(int tenths)
{
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

}  // namespace ftest

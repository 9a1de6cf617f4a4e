// A compressed solar day: the live registers of a controller under a sun
// that rises, peaks and sets within `length`, followed by a night. At each
// dawn the controller resets its "today" counters (kWh and amp-hours today),
// as a real one does at its own start of day; the lifetime counters go on.
// Everything is a function of the time since the simulator was made, so a
// test can say what a register held at any moment. Hand solar_live(day) to
// Options::live_registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace qsim {

struct SolarDay {
    std::chrono::milliseconds length{0};  // one whole day and night; 0: off
    double start_phase = 0.2;             // where in the day the simulator starts (0: dawn)
    double day_kwh = 4.0;                 // what one whole day yields
    double peak_watts = 1200;
};

// The fraction of the day for the daylight; the rest is night.
inline constexpr double kDaylight = 0.6;

struct SolarState {
    int64_t day = 0;       // whole days since the start (dawns passed)
    double phase = 0;      // 0 at dawn, kDaylight at dusk, up to 1 at the next dawn
    double sun = 0;        // 0-1
    double kwh_today = 0;  // unrounded
    double watts = 0;
    int stage = 0;  // charge stage code: 0 resting, 3 absorb, 4 bulk MPPT, 5 float
};

SolarState solar_state(const SolarDay &day, std::chrono::nanoseconds since_start);
// The registers (1-based number, value) the state gives, in the
// controller's encodings. Lifetime counters start from the default image's.
std::vector<std::pair<int, uint16_t>> solar_registers(const SolarDay &day,
                                                      std::chrono::nanoseconds since_start);
// The registers as Options::live_registers wants them.
std::function<std::vector<std::pair<int, uint16_t>>(std::chrono::nanoseconds)>
solar_live(SolarDay day);

}  // namespace qsim

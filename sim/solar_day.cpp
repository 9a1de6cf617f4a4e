/*
 * Turns the time since the simulator started into register values. solar_state reduces that time
 * to a day count, a phase and a sine-shaped sun; solar_registers scales the state into 16-bit
 * encodings; solar_live binds the settings into a callable for the simulator. No state is kept
 * between calls, so equal times give equal registers and the calls may come in any order.
 */
#include "solar_day.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qsim {

namespace {

// The controller's registers and encodings (tenths of volts, amps, kWh).
constexpr int kBatteryVolts = 4115;
constexpr int kPvVolts = 4116;
constexpr int kAmpsOut = 4117;
constexpr int kKwhToday = 4118;
constexpr int kWatts = 4119;
constexpr int kStage = 4120;  // stage code in the high byte
constexpr int kPvAmps = 4121;
constexpr int kAmpHoursToday = 4125;
constexpr int kLifetimeKwh = 4126;  // 32 bits, low word first, whole kWh
constexpr int kLifetimeAmpHours = 4128;
constexpr int kFetTemperature = 4133;

// Larger than one register can hold: 98765 is sent as low word 33229 and high word 1.
constexpr uint32_t kLifetimeKwhBase = 98765;  // as the default image
constexpr uint32_t kLifetimeAmpHoursBase = 2345678;
constexpr double kBankVolts = 26.0;  // amp-hours are kWh over the bank's voltage

// Rounds to the nearest tenth, so 25.6 becomes 256. Negatives are raised to 0 first, since the
// cast would wrap them to large values.
uint16_t tenths(double v) { return static_cast<uint16_t>(std::lround(std::max(v, 0.0) * 10)); }

double amp_hours(double kwh) { return kwh * 1000 / kBankVolts; }

}  // namespace

SolarState solar_state(const SolarDay &day, std::chrono::nanoseconds since_start)
{
    SolarState s;
    // A length of 0 means off; returning the all-zero state here also avoids the division by zero
    // below.
    if (day.length.count() <= 0)
        return s;
    // Both durations become seconds in double, so the quotient keeps its fraction. With a length
    // of 60 s and a start phase of 0.2, 90 s gives 1.7: day 1, phase 0.7, which is night.
    const double days = std::chrono::duration<double>(since_start).count() /
                            std::chrono::duration<double>(day.length).count() +
                        day.start_phase;
    s.day = static_cast<int64_t>(std::floor(days));
    s.phase = days - static_cast<double>(s.day);
    // Held at 1 after dusk, so kwh_today keeps the full day's yield through the night.
    const double light = std::min(s.phase, kDaylight) / kDaylight;  // 0-1 over the daylight
    s.sun = s.phase < kDaylight ? std::sin(light * std::numbers::pi) : 0;
    // The yield so far: the integral of the sine over the daylight.
    s.kwh_today = day.day_kwh * (1 - std::cos(light * std::numbers::pi)) / 2;
    s.watts = day.peak_watts * s.sun;
    if (s.sun <= 0)
        s.stage = 0;
    else if (light < 0.45)
        s.stage = 4;
    else if (light < 0.6)
        s.stage = 3;
    else
        s.stage = 5;
    return s;
}

std::vector<std::pair<int, uint16_t>> solar_registers(const SolarDay &day,
                                                      std::chrono::nanoseconds since_start)
{
    const SolarState s = solar_state(day, since_start);
    // Stays above 0 at night too, because the PV current below divides by it.
    const double pv_volts = s.sun > 0 ? 62 + 18 * std::sqrt(s.sun) : 3;
    const double battery = 25.6 + 2.0 * s.sun;
    // Does not jump at dawn: kwh_today falls back to 0 just as s.day grows by one.
    const double kwh_lifetime =
        kLifetimeKwhBase + static_cast<double>(s.day) * day.day_kwh + s.kwh_today;
    const double ah_lifetime =
        kLifetimeAmpHoursBase + amp_hours(static_cast<double>(s.day) * day.day_kwh + s.kwh_today);
    const auto kwh32 = static_cast<uint32_t>(std::floor(kwh_lifetime));
    const auto ah32 = static_cast<uint32_t>(std::floor(ah_lifetime));
    return {
        {kBatteryVolts,         tenths(battery)                                           },
        {kPvVolts,              tenths(pv_volts)                                          },
        {kPvAmps,               tenths(s.watts / (pv_volts * 0.96))                       },
        {kAmpsOut,              tenths(s.watts / battery)                                 },
        {kWatts,                static_cast<uint16_t>(std::lround(s.watts))               },
        {kKwhToday,             tenths(s.kwh_today)                                       },
        {kAmpHoursToday,        static_cast<uint16_t>(std::lround(amp_hours(s.kwh_today)))},
        {kStage,                static_cast<uint16_t>(s.stage << 8)                       },
        {kFetTemperature,       tenths(28 + 14 * s.sun)                                   },
        {kLifetimeKwh,          static_cast<uint16_t>(kwh32 & 0xFFFF)                     },
        {kLifetimeKwh + 1,      static_cast<uint16_t>(kwh32 >> 16)                        },
        {kLifetimeAmpHours,     static_cast<uint16_t>(ah32 & 0xFFFF)                      },
        {kLifetimeAmpHours + 1, static_cast<uint16_t>(ah32 >> 16)                         },
    };
}

}  // namespace qsim

namespace qsim {

std::function<std::vector<std::pair<int, uint16_t>>(std::chrono::nanoseconds)>
solar_live(SolarDay day)
{
    // Captures day by value, so the callable may outlive the caller's SolarDay.
    return [day](std::chrono::nanoseconds since) { return solar_registers(day, since); };
}

}  // namespace qsim

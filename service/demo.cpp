#include "demo.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "quentar_sim.h"

namespace qd {

namespace {

using Clock = std::chrono::steady_clock;

// The registers the weather moves, in the controller's own encodings
// (tenths of volts, amps and kWh).
constexpr int kBatteryVolts = 4115;
constexpr int kPvVolts = 4116;
constexpr int kAmpsOut = 4117;
constexpr int kKwhToday = 4118;
constexpr int kWatts = 4119;
constexpr int kStage = 4120;  // stage code in the high byte
constexpr int kPvAmps = 4121;
constexpr int kAmpHoursToday = 4125;
constexpr int kFetTemperature = 4133;

constexpr double kDaySeconds = 300;
constexpr int kStageBulkMppt = 4;
constexpr int kStageFloat = 5;

uint16_t tenths(double v) { return static_cast<uint16_t>(std::lround(std::max(v, 0.0) * 10)); }

}  // namespace

Demo::Demo() = default;

Demo::~Demo()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (sim_)
        sim_->stop();
}

bool Demo::start()
{
    qsim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.device_type = 251;
    options.lifetime = std::chrono::hours(24 * 365);
    options.max_events = 1000;  // the demo never looks at the log
    sim_ = std::make_unique<qsim::Simulator>(options);
    if (!sim_->start())
        return false;
    thread_ = std::thread([this] { weather(); });
    return true;
}

int Demo::port() const { return sim_ ? sim_->port() : 0; }

void Demo::weather()
{
    const auto begin = Clock::now();
    double kwh = 1.8;
    double amp_hours = 65;
    auto last = begin;
    while (!stop_) {
        const auto now = Clock::now();
        const double t = std::chrono::duration<double>(now - begin).count();
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        // Sun from 0 (dawn) over 1 (noon) back to 0, then a short night;
        // the demo starts in the morning.
        const double phase = std::fmod(t / kDaySeconds + 0.15, 1.0);
        const double sun = std::max(0.0, std::sin(phase * 1.2 * std::numbers::pi));
        const double pv_volts = sun > 0 ? 62 + 18 * std::sqrt(sun) : 3;
        const double pv_amps = 9.5 * sun;
        const double watts = pv_volts * pv_amps * 0.96;
        const double battery = 25.6 + 2.0 * sun;
        const double amps_out = watts / battery;
        kwh += watts * dt / 3.6e6;
        amp_hours += amps_out * dt / 3600;
        sim_->set(kBatteryVolts, tenths(battery));
        sim_->set(kPvVolts, tenths(pv_volts));
        sim_->set(kPvAmps, tenths(pv_amps));
        sim_->set(kAmpsOut, tenths(amps_out));
        sim_->set(kWatts, static_cast<uint16_t>(std::lround(watts)));
        sim_->set(kKwhToday, tenths(kwh));
        sim_->set(kAmpHoursToday, static_cast<uint16_t>(std::lround(amp_hours)));
        sim_->set(kStage, static_cast<uint16_t>((sun > 0.55 ? kStageBulkMppt : kStageFloat) << 8));
        sim_->set(kFetTemperature, tenths(28 + 14 * sun));
        for (int i = 0; i < 10 && !stop_; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void add_demo_flags(std::vector<std::pair<std::string, std::string>> &given, int port)
{
    given.insert(given.begin(), {
                                    {"--poll-interval",   "2"   },
                                    {"--controller-name", "demo"}
    });
    given.emplace_back("--controller-host", "127.0.0.1");
    given.emplace_back("--controller-port", std::to_string(port));
}

}  // namespace qd

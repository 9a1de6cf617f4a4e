// The poll loop: owns the library's one connection on a thread of its own,
// connects (and reconnects with a growing pause), sweeps on schedule and
// publishes each result to the store. Between two reads it runs the jobs
// posted to it, so a job (an MQTT write, say) has the library to itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config.h"
#include "poll/plan.h"
#include "store/device.h"
#include "store/store.h"

namespace qd {

class Poller final : public DeviceJobs {
  public:
    Poller(const Settings &settings, Store &store);
    ~Poller();
    Poller(const Poller &) = delete;
    Poller &operator=(const Poller &) = delete;
    Poller(Poller &&) = delete;
    Poller &operator=(Poller &&) = delete;

    void start();
    // Asks the loop to end and waits up to `limit` for it (a read under way
    // can take 10 s). False when the thread is still busy; it is then
    // detached and the process should exit.
    bool stop(std::chrono::milliseconds limit);

    [[nodiscard]] bool post(Job job) override;
    void sweep_now() override;
    // Called on the poll thread at least every `every` and at most twice as
    // often (the service manager's watchdog).
    void on_alive(std::function<void()> alive, std::chrono::milliseconds every);

  private:
    struct Shared;
    // The reads of one sweep: how many gave a value, how many did not, and
    // what the last failure of the controller's was.
    struct Tally {
        int good = 0;
        int failed = 0;
        std::string last_failure;
    };
    void run();
    bool connect_once();
    void sweep();
    bool read_one(Reading &reading, Sweep &sweep, Tally &tally);
    void run_jobs(bool connected, std::chrono::steady_clock::time_point until);
    void wait_until(std::chrono::steady_clock::time_point when);
    void publish(SweepEvent event);
    void alive();

    Settings settings_;
    Store &store_;
    std::vector<ReadSpec> plan_;
    std::shared_ptr<Shared> shared_;  // also owned by a detached thread
    std::thread thread_;

    // Poll-thread state.
    Sweep working_;
    // Published snapshots kept for reuse once no reader holds them: the
    // store's latest, one a reader is still busy with, and one free.
    static constexpr std::size_t kSpares = 4;
    std::vector<std::shared_ptr<Sweep>> spares_;
    bool connected_ = false;
    bool first_connect_ = true;
    uint64_t sweep_index_ = 0;
    bool full_sweep_ = false;  // the next sweep reads every group
    std::chrono::duration<double> pause_{};
    std::function<void()> alive_;
    std::chrono::milliseconds alive_every_{std::chrono::hours(1)};
    std::chrono::steady_clock::time_point alive_last_{};
};

}  // namespace qd

// quentard's InfluxDB side: every sweep as one point (points.h) into a
// bounded backlog (backlog.h), written in batches to the server's /write
// endpoint (sender.h) by a thread of its own. A write that fails is tried
// again after a pause that doubles from influx.retry_min to
// influx.retry_max; the points stay in the backlog until the server has
// taken them, so an outage within the backlog's bound loses none, and a
// point the server took is never sent again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/config.h"
#include "influx/backlog.h"
#include "influx/sender.h"
#include "store/history.h"
#include "store/outlet.h"
#include "store/store.h"

namespace qd::influx {

// The backlog's bound in points: influx.backlog seconds of sweeps.
std::size_t backlog_points(const Settings &settings);

class Writer : public OutletStatus {
  public:
    // `history` set: the backlog is kept in the history's file (asked for
    // on the writer's thread, as the file may still be opening), else in
    // memory; backlog_points(settings) either way.
    Writer(const Settings &settings, Store &store, HistorySource *history = nullptr);
    ~Writer() override;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // Reads the password or token, loads libcurl and starts the thread;
    // false with a one-line reason when it cannot work.
    bool start(std::string &error);
    // Gives what is waiting one last try (at most two seconds), then ends
    // the thread.
    void stop();

    // Any thread: for /metrics.
    OutletState state() const override;

  private:
    using SteadyClock = std::chrono::steady_clock;
    void run();
    void open_backlog();
    // Waits until points are due to be written; false when stopping.
    bool wait_for_work(SteadyClock::time_point next_try);
    bool stopping();
    void take_incoming();
    bool send_batch();  // false when the write failed
    void failed(const Outcome &outcome);
    // Gone from the backlog: the first `count` of `items`.
    void sent(const std::vector<BacklogItem> &items, std::size_t count);
    // The backlog given failed at `what`: one in memory takes its place.
    void to_memory(const char *what);
    // Updates the state shown: the backlog's size and what `change` does.
    template <typename F> void show(F change);

    const Settings &settings_;
    Store &store_;
    HistorySource *history_;
    std::unique_ptr<Backlog> backlog_;
    std::unique_ptr<Sender> sender_;
    std::size_t capacity_ = 1;
    int listener_ = 0;
    std::thread thread_;

    // Shared with the store's listener on the poll thread, which may still
    // run once after unsubscribe() (it holds only a weak pointer).
    struct Inbox {
        std::mutex mu;
        std::condition_variable wake;
        bool stopping = false;
        bool finished = false;                               // the thread has made its last try
        std::deque<std::pair<int64_t, std::string>> points;  // time (ms), point
        std::uint64_t dropped = 0;     // points dropped before they reached the backlog
        std::uint64_t last_sweep = 0;  // the sweep last handed over
    };
    std::shared_ptr<Inbox> inbox_;
    std::atomic<bool> cancel_{false};

    // The writer thread's own.
    std::size_t batch_ = 1000;
    double pause_s_ = 0;  // the pause after the last failure, 0 while writing works
    int failures_ = 0;
    std::uint64_t refused_ = 0;  // batches refused in a row           // failed attempts in a row
    std::uint64_t dropped_ = 0;  // points dropped from a full backlog in this outage

    mutable std::mutex state_mu_;
    OutletState state_;
};

}  // namespace qd::influx

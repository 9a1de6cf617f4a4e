// The live page in the service: its files at "/", the status of every sweep
// pushed to open pages at /api/v1/events, and the last hour of the charted
// values at /api/v1/history. Fed by the store's subscription; the poll thread
// only hands each snapshot over.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/api.h"
#include "http/page/events.h"
#include "http/page/history.h"
#include "http/server.h"
#include "store/store.h"

namespace qd {

class LivePage {
  public:
    // Pages that may be open at once; one more is refused with 503.
    static constexpr std::size_t kMaxPages = 256;

    LivePage(Store &store, ApiContext context);
    ~LivePage();  // unsubscribes and ends every event stream
    LivePage(const LivePage &) = delete;
    LivePage &operator=(const LivePage &) = delete;

    // "/", its files, "/api/v1/events" and "/api/v1/history".
    std::vector<Route> routes();
    // Ends the event streams, so the HTTP side can stop without waiting for
    // open pages. Call before stopping it.
    void shutdown();

    EventHub &hub() { return hub_; }
    History &history() { return history_; }

  private:
    void on_snapshot(const Snapshot &snapshot);
    Reply events_reply();

    Store &store_;
    ApiContext context_;
    History history_;
    EventHub hub_;
    int subscription_ = 0;
};

// One event's document: the summary of /api/v1/fields with every value,
// each with its label (the field model's description), and the service's
// clock as "time" so that a page can count ages on.
std::string event_document(const Sweep &sweep, const ApiContext &context,
                           WallClock::time_point now);

// The sample of the charted values a sweep brings: NaN for a value it did
// not read this time. Nothing (nullopt) when it read none of them.
std::optional<History::Sample> chart_sample(const Sweep &sweep, const History &history);

}  // namespace qd

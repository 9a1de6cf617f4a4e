/*
 * Builds the table of paths and handlers that answer from the store's latest snapshot, fetched
 * anew for each request that needs it. The JSON bodies are built every time, while the metrics
 * text goes through a cache shared by concurrent requests. The handlers outlive the call to
 * make_routes() but hold the store by reference and the history and influx sources as plain
 * pointers, so these must outlive the routes.
 */
#include "http/routes.h"

#include <memory>
#include <mutex>

#include "http/api.h"
#include "http/history_api.h"
#include "http/metrics.h"

namespace qd {

namespace {

// /metrics is asked for often and changes with each snapshot (and with time,
// as values age out): keep the text for the snapshot and the current second.
class MetricsCache {
  public:
    MetricsCache(const Store &store, MetricsContext context)
        : store_(store), context_(std::move(context))
    {
    }

    std::shared_ptr<const std::string> text()
    {
        const Snapshot snapshot = store_.latest();
        const auto now = WallClock::now();
        // Cut to whole seconds: requests at 12.3 and 12.9 share one text, one at 13.0 renders
        // again.
        const auto second =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
        // Held while rendering, so requests arriving together wait for one text instead of each
        // making their own.
        std::lock_guard<std::mutex> lock(mutex_);
        // Comparing addresses is enough because shown_ keeps its snapshot alive, so a new one
        // cannot reuse the address. shown_ starts out null, which makes the first call render.
        if (snapshot.get() != shown_.get() || second != second_) {
            text_ = std::make_shared<const std::string>(render_metrics(*snapshot, context_, now));
            shown_ = snapshot;
            second_ = second;
        }
        // A later render replaces text_ and never changes the old string, so a reply still being
        // sent keeps its text.
        return text_;
    }

  private:
    const Store &store_;
    MetricsContext context_;
    std::mutex mutex_;
    Snapshot shown_;
    std::chrono::seconds second_{};
    std::shared_ptr<const std::string> text_;
};

Reply json_reply(std::string body)
{
    Reply r;
    r.content_type = "application/json";
    r.body = std::move(body);
    // The bodies depend on the time of the request, so a stored copy would go stale.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

}  // namespace

std::vector<Route> make_routes(const RouteContext &context)
{
    const Store &store = context.store;
    // Shared, so that copies of the handler use the same cache and mutex.
    auto metrics =
        std::make_shared<MetricsCache>(store, MetricsContext{context.settings.name, context.version,
                                                             context.history, context.influx});
    // Captured by value below, since this local is gone when the handlers run.
    const ApiContext api{context.settings.name, context.settings.controller_host,
                         context.settings.controller_port, context.history};
    std::vector<Route> routes;
    routes.push_back({"/metrics", [metrics](const Request &) {
                          Reply r;
                          r.content_type = "text/plain; version=0.0.4; charset=utf-8";
                          r.shared_body = metrics->text();
                          return r;
                      }});
    routes.push_back({"/api/v1/status", [&store, api](const Request &) {
                          return json_reply(status_json(*store.latest(), api, WallClock::now()));
                      }});
    routes.push_back({"/api/v1/fields", [&store, api](const Request &) {
                          return json_reply(fields_json(*store.latest(), api, WallClock::now()));
                      }});
    // 200 while the service runs, whether or not the controller answers
    // (that is quentar_up's business); the body says which.
    routes.push_back({"/api/v1/days", [history = context.history](const Request &request) {
                          // history is null while the history is disabled and is passed on
                          // unchecked.
                          return days_reply(history, request, WallClock::now());
                      }});
    routes.push_back({"/healthz", [&store](const Request &) {
                          Reply r;
                          r.body = store.latest()->up ? "ok\n" : "ok (controller down)\n";
                          r.headers.emplace_back("Cache-Control", "no-store");
                          return r;
                      }});
    return routes;
}

}  // namespace qd

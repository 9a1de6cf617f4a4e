#include "http/page/live_page.h"

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "field_model.h"
#include "http/history_api.h"
#include "http/page/assets.h"

namespace qd {

namespace {

// The values drawn as charts, by field model key; their units come from
// the model.
constexpr std::array<std::string_view, History::kSeries> kChartKeys = {
    "battery_voltage", "pv_voltage", "output_power"};

std::array<History::Series, History::kSeries> chart_series()
{
    std::array<History::Series, History::kSeries> series;
    for (std::size_t i = 0; i < kChartKeys.size(); ++i) {
        const qmodel::Entry *entry = qmodel::by_key(kChartKeys[i]);
        if (entry == nullptr)
            throw std::logic_error("the field model has no key " + std::string(kChartKeys[i]));
        series[i] = {std::string(entry->key), std::string(entry->unit)};
    }
    return series;
}

int64_t unix_ms(WallClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The page refuses anything from elsewhere: no script, style, picture or
// connection but the service's own.
constexpr const char *kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Reply asset_reply(const web::Asset &asset)
{
    Reply r;
    r.content_type = std::string(asset.type);
    r.body = std::string(asset.body);
    r.headers.emplace_back("Cache-Control", "no-cache");
    r.headers.emplace_back("Content-Security-Policy", kPagePolicy);
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    return r;
}

}  // namespace

std::string event_document(const Sweep &sweep, const ApiContext &context, WallClock::time_point now)
{
    nlohmann::json doc = summary_json(sweep, context, now);
    doc["time"] = std::chrono::duration<double>(now.time_since_epoch()).count();
    nlohmann::json fields = nlohmann::json::array();
    for (const Reading &r : sweep.readings) {
        nlohmann::json j = reading_json(r, sweep, now);
        if (const qmodel::Entry *entry = qmodel::by_key(r.key)) {
            j["label"] = std::string(entry->help);
            // A state in words ("Not resting"), where the library shows a code.
            for (const qmodel::State &state : entry->states)
                if (state.key == r.state && !state.name.empty())
                    j["state_name"] = std::string(state.name);
        }
        fields.push_back(std::move(j));
    }
    doc["fields"] = std::move(fields);
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<History::Sample> chart_sample(const Sweep &sweep, const History &history)
{
    if (sweep.event != SweepEvent::Sweep)
        return std::nullopt;
    History::Sample sample;
    sample.time_ms = unix_ms(sweep.started) + std::lround(sweep.duration_s * 1000);
    bool any = false;
    for (std::size_t i = 0; i < History::kSeries; ++i) {
        const Reading *r = sweep.find(history.series()[i].key);
        // Only a value read in this very sweep: a kept older one would draw
        // a flat line through a gap.
        const bool now = r != nullptr && r->ok && r->numeric && r->read_at >= sweep.started;
        sample.values[i] =
            now ? static_cast<float>(r->value) : std::numeric_limits<float>::quiet_NaN();
        any = any || now;
    }
    if (!any)
        return std::nullopt;
    return sample;
}

LivePage::LivePage(Store &store, ApiContext context)
    : store_(store), context_(std::move(context)), history_(chart_series()),
      hub_({.max_streams = kMaxPages,
            .keepalive = std::chrono::milliseconds(15000),
            .retry = std::chrono::milliseconds(2000)})
{
    subscription_ = store_.subscribe([this](const Snapshot &s) { on_snapshot(s); });
    // A page opened before the first sweep still learns the service's state.
    on_snapshot(store_.latest());
}

LivePage::~LivePage()
{
    store_.unsubscribe(subscription_);
    hub_.shutdown();
}

void LivePage::shutdown() { hub_.shutdown(); }

// On the poll thread: a few lookups into the ring, then the document is left
// to the hub's own thread.
void LivePage::on_snapshot(const Snapshot &snapshot)
{
    if (!snapshot)
        return;
    if (const auto sample = chart_sample(*snapshot, history_))
        history_.add(sample->time_ms, sample->values);
    hub_.post([snapshot, context = context_] {
        return event_document(*snapshot, context, WallClock::now());
    });
}

Reply LivePage::events_reply()
{
    std::shared_ptr<EventStream> stream = hub_.open({});
    Reply r;
    if (!stream) {
        r.status = 503;
        r.body = "too many pages open\n";
        r.headers.emplace_back("Retry-After", "10");
        return r;
    }
    r.content_type = "text/event-stream";
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("X-Accel-Buffering", "no");  // a proxy in front must not hold events
    r.stream = [stream](char *buf, std::size_t max) { return stream->read(buf, max); };
    r.stream_started = [stream](StreamWake wake) { stream->set_wake(std::move(wake)); };
    return r;
}

std::vector<Route> LivePage::routes()
{
    std::vector<Route> routes;
    for (const web::Asset &asset : web::assets())
        routes.push_back(
            {std::string(asset.path), [asset](const Request &) { return asset_reply(asset); }});
    if (const auto index = web::find_asset("/"))
        routes.push_back({"/", [asset = *index](const Request &) { return asset_reply(asset); }});

    // Without a question the page's last hour from memory; with one
    // (from, to, step, keys, format) the history file's answer.
    routes.push_back({"/api/v1/history", [this](const Request &request) {
                          if (asks_history(request))
                              return history_reply(context_.history, request, WallClock::now());
                          Reply r;
                          r.content_type = "application/json";
                          r.body = history_.json(unix_ms(WallClock::now()));
                          r.headers.emplace_back("Cache-Control", "no-store");
                          return r;
                      }});
    routes.push_back({"/api/v1/events", [this](const Request &) { return events_reply(); }});
    return routes;
}

}  // namespace qd

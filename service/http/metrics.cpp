/*
 * Renders one sweep as Prometheus text. Writer collects the output while the functions above
 * render_metrics() append to it in turn: the service's own figures, the controller's identity,
 * then the current values. Each metric is announced once with family() and its samples follow
 * directly, since the format wants the lines of a metric together. Parts that are switched off,
 * unknown or out of date are left out, so their series end instead of repeating an old number.
 */
#include "http/metrics.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <set>
#include <string_view>

#include "common/prometheus.h"

namespace qd {

namespace {

using qcommon::escape_label;

// Builds the text in one string. The two sample() overloads take a double or a uint64_t; a plain
// int converts to both equally well and does not compile, which is why the callers write 1.0 and
// 0.0.
class Writer {
  public:
    // The instance label is escaped once here and then put into each sample.
    explicit Writer(const MetricsContext &context)
        : instance_("instance=\"" + escape_label(context.instance) + "\"")
    {
        out_.reserve(8192);
    }

    void family(const char *name, const char *type, const char *help)
    {
        qcommon::prometheus_family(out_, name, type, help);
    }

    // `labels` are extra labels, already escaped and joined ("a=\"b\",c=\"d\"").
    void sample(const char *name, const std::string &labels, double value)
    {
        char number[40];
        // to_chars() would write "nan" in lower case, while the format spells it "NaN".
        if (std::isnan(value)) {
            sample_text(name, labels, "NaN");
            return;
        }
        // Shortest text that reads back as the same double.
        const auto result = std::to_chars(number, number + sizeof number - 1, value);
        *result.ptr = '\0';
        sample_text(name, labels, number);
    }

    // Whole counters keep all their digits this way; a double is exact only up to 2^53. 24 bytes
    // hold the 20 digits of the largest value.
    void sample(const char *name, const std::string &labels, uint64_t value)
    {
        char number[24];
        std::snprintf(number, sizeof number, "%" PRIu64, value);
        sample_text(name, labels, number);
    }

    // Moves the text out, so it is the last call on a Writer.
    std::string take() { return std::move(out_); }

  private:
    // With the instance "a" and no extra labels a line reads quentar_up{instance="a"} 1. As the
    // instance comes first, extra labels need just a comma in front.
    void sample_text(const char *name, const std::string &labels, const char *value)
    {
        out_ += name;
        out_ += '{';
        out_ += instance_;
        if (!labels.empty()) {
            out_ += ',';
            out_ += labels;
        }
        out_ += "} ";
        out_ += value;
        out_ += '\n';
    }

    std::string instance_;
    std::string out_;
};

// Only the value is escaped; `name` must already be a valid label name.
std::string label(const char *name, const std::string &value)
{
    return std::string(name) + "=\"" + escape_label(value) + "\"";
}

double seconds_since_epoch(WallClock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The InfluxDB writer's state; its last error (the server's answer, cut to
// a line) as a label.
void influx_metrics(Writer &w, const OutletState &st)
{
    w.family("quentar_influx_ok", "gauge",
             "Whether the last write to the InfluxDB server went in (1) or not (0).");
    w.sample("quentar_influx_ok", {}, st.ok ? 1.0 : 0.0);
    w.family("quentar_influx_backlog_points", "gauge", "Points waiting to be sent.");
    w.sample("quentar_influx_backlog_points", {}, static_cast<double>(st.backlog_points));
    w.family("quentar_influx_sent_points_total", "counter", "Points the server took.");
    w.sample("quentar_influx_sent_points_total", {}, static_cast<double>(st.sent_points));
    w.family("quentar_influx_dropped_points_total", "counter",
             "Points lost: the backlog was full, or the server refused them.");
    w.sample("quentar_influx_dropped_points_total", {}, static_cast<double>(st.dropped_points));
    w.family("quentar_influx_failed_writes_total", "counter",
             "Writes that did not go in and wait to be tried again.");
    w.sample("quentar_influx_failed_writes_total", {}, static_cast<double>(st.failed_writes));
    // Without an error the info metric is missing altogether, so its presence alone says that
    // there is a text to show.
    if (st.last_error.empty())
        return;
    constexpr std::size_t kMaxError = 200;
    // Without a line break find() returns npos, and substr() then takes the whole text.
    std::string error = st.last_error.substr(0, st.last_error.find('\n'));
    if (error.size() > kMaxError) {
        error.resize(kMaxError);
        // Bytes of the form 10xxxxxx continue a UTF-8 character and go first, then the lead byte
        // they belonged to. If a two-byte character starts at byte 200, the cut leaves its lead
        // byte last, and 199 bytes remain. A character that ends exactly at the limit is dropped
        // as well.
        while (!error.empty() && (static_cast<unsigned char>(error.back()) & 0xC0) == 0x80)
            error.pop_back();  // not half a character
        if (!error.empty() && static_cast<unsigned char>(error.back()) >= 0xC0)
            error.pop_back();
    }
    w.family("quentar_influx_last_error_info", "gauge",
             "The last failed write's reason; always 1.");
    w.sample("quentar_influx_last_error_info", label("error", error), 1.0);
}

void service_metrics(Writer &w, const Sweep &s, const MetricsContext &context)
{
    w.family("quentar_up", "gauge",
             "Whether the controller is connected and answered the last sweep (1) or not (0).");
    w.sample("quentar_up", {}, s.up ? 1.0 : 0.0);
    w.family("quentar_last_success_timestamp_seconds", "gauge",
             "When the last sweep without a failed read ended, in seconds since the epoch (0: "
             "never).");
    w.sample("quentar_last_success_timestamp_seconds", {},
             s.last_success == WallClock::time_point{} ? 0.0 : seconds_since_epoch(s.last_success));
    w.family("quentar_sweep_duration_seconds", "gauge", "How long the last sweep took.");
    w.sample("quentar_sweep_duration_seconds", {}, s.duration_s);
    w.family("quentar_sweeps_total", "counter", "Sweeps made since the service started.");
    w.sample("quentar_sweeps_total", {}, s.counters.sweeps);
    w.family("quentar_reads_total", "counter", "Reads sent to the controller.");
    w.sample("quentar_reads_total", {}, s.counters.reads);
    w.family("quentar_read_errors_total", "counter", "Reads that failed, by reason.");
    // Each reason gets a sample even at 0, so a rate over it has a starting point before the first
    // failure.
    for (std::size_t i = 0; i < kReasonNames.size(); ++i)
        w.sample("quentar_read_errors_total", label("reason", kReasonNames[i]),
                 s.counters.read_errors[i]);
    w.family("quentar_reconnects_total", "counter",
             "Connection attempts after the first one (each try counts).");
    w.sample("quentar_reconnects_total", {}, s.counters.reconnects);
    w.family("quentar_build_info", "gauge", "The service's version; always 1.");
    w.sample("quentar_build_info", label("version", context.version), 1.0);
    // Off and failing are told apart: with no history source the metric is absent, with a failing
    // one it is 0.
    if (context.history != nullptr) {
        w.family("quentar_history_ok", "gauge",
                 "Whether the history file is open and took the last sweep (1) or not (0); "
                 "/api/v1/status says why not.");
        w.sample("quentar_history_ok", {}, context.history->status().ok ? 1.0 : 0.0);
    }
    if (context.influx != nullptr)
        influx_metrics(w, context.influx->state());
}

// The controller's texts (model, firmware, addresses) as labels of one
// sample, named by their keys.
void device_info(Writer &w, const Sweep &s)
{
    // Without a known identity the sample would carry a made-up device type, so there is none.
    if (!s.identity.known)
        return;
    // The device type is always there and goes first, so each later label can simply be joined
    // with a comma.
    std::string labels = label(std::string(qmodel::kDeviceTypeLabel).c_str(),
                               std::to_string(s.identity.device_type));
    // `ever`, not freshness, decides here: identity texts stay in the labels after they have grown
    // old. A changed text makes a new series.
    for (const Reading &r : s.readings)
        if (r.entry != nullptr && r.entry->kind == qmodel::Kind::info && r.ever)
            labels += "," + label(std::string(r.entry->key).c_str(), r.text);
    w.family("quentar_device_info", "gauge", "The controller's identity as last read; always 1.");
    w.sample("quentar_device_info", labels, 1.0);
}

// `r.entry` must not be null; value_metrics() sees to that, and to the reading being fresh and
// having a value.
void value_metric(Writer &w, const Reading &r)
{
    const qmodel::Entry &e = *r.entry;
    const std::string name(e.metric);
    const std::string help(e.help);
    if (e.kind == qmodel::Kind::state_set) {
        // A state set: one sample per state, 1 for the current one.
        w.family(name.c_str(), "gauge", help.c_str());
        const std::string label_name(e.state_label);
        // With states a, b and c and a reading of b, the samples are 0, 1 and 0. A state the model
        // does not list leaves all of them at 0.
        for (const qmodel::State &state : e.states)
            w.sample(name.c_str(), label(label_name.c_str(), std::string(state.key)),
                     state.key == r.state ? 1.0 : 0.0);
        return;
    }
    w.family(name.c_str(), e.kind == qmodel::Kind::counter ? "counter" : "gauge", help.c_str());
    w.sample(name.c_str(), {}, qmodel::metric_value(e, r.value));
}

// Values that are current: read recently enough, and a number or a state.
void value_metrics(Writer &w, const Sweep &s, WallClock::time_point now)
{
    // Readings may share a metric, but a family may appear only once: the first fresh reading with
    // a value wins and later ones are skipped.
    std::set<std::string_view> done;
    for (const Reading &r : s.readings) {
        if (r.entry == nullptr || r.entry->metric.empty() || !s.fresh(r, now))
            continue;
        // A state set needs a state key, the other kinds a number.
        const bool has_value =
            r.entry->kind == qmodel::Kind::state_set ? !r.state.empty() : r.numeric;
        // has_value is tested first, so a reading without a value does not claim the name and a
        // later one can still supply the metric.
        if (has_value && done.insert(r.entry->metric).second)
            value_metric(w, r);
    }
}

}  // namespace

std::string render_metrics(const Sweep &sweep, const MetricsContext &context,
                           WallClock::time_point now)
{
    Writer w(context);
    service_metrics(w, sweep, context);
    device_info(w, sweep);
    value_metrics(w, sweep, now);
    return w.take();
}

}  // namespace qd

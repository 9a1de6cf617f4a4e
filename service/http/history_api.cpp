/*
 * Answers queries for time series and for daily totals from a HistorySource, as CSV or JSON. Each
 * reply function first turns away a missing source with 404, then unusable arguments with 400, and
 * only then asks the source. Times are seconds in the query and in JSON but whole milliseconds in
 * between, and relative ones count from the `now` passed in. No state is kept between requests.
 */
#include "http/history_api.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "field_model.h"

namespace qd {

namespace {

constexpr std::size_t kMaxKeys = 64;
constexpr double kDefaultSpanS = 3600;
// 400 days are 34,560,000 seconds, so a query without `from` reaches back a little more than a
// year.
constexpr double kDefaultDaysS = 400.0 * 86400;

int64_t unix_ms(WallClock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Reply plain(int status, std::string body)
{
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// A query time: Unix seconds, or seconds before now when negative; nullopt
// when absent, and `bad` set when it is no number.
std::optional<int64_t> time_arg(const Request &request, const char *name, int64_t now_ms, bool &bad)
{
    // `bad` is only ever set here, never cleared, so one flag can gather the verdict on several
    // arguments and be tested once at the end.
    const std::string text = request.query(name);
    if (text.empty())
        return std::nullopt;
    char *end = nullptr;
    // strtod() sets errno on a range error but does not clear it on success, so an old value would
    // spoil the test below.
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The end pointer catches empty parses and trailing text such as "12x". The limit of 1e11
    // seconds keeps the milliseconds at 1e14 or less, well inside int64_t.
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) ||
        std::fabs(v) > 1e11) {
        bad = true;
        return std::nullopt;
    }
    const auto ms = static_cast<int64_t>(std::llround(v * 1000));
    // With -86400, ms is -86,400,000, and adding it to now gives the same time yesterday. 0 is not
    // negative and means the epoch itself.
    return v < 0 ? now_ms + ms : ms;
}

struct Span {
    int64_t from_ms;
    int64_t to_ms;
};

// from and to of the query; `to` defaults to `to_ms`, `from` to
// `default_s` before it.
Span span_of(const Request &request, int64_t now_ms, int64_t to_ms, double default_s, bool &bad)
{
    // `to` must be settled before `from`, whose default hangs on it: with to=1700000000 and a
    // default of 3600 s, `from` is 1699996400, not an hour before now.
    const auto to = time_arg(request, "to", now_ms, bad);
    const auto from = time_arg(request, "from", now_ms, bad);
    Span span{0, to.value_or(to_ms)};
    span.from_ms = from.value_or(span.to_ms - static_cast<int64_t>(default_s * 1000));
    return span;
}

bool wants_csv(const Request &request)
{
    // An explicit format beats the Accept header: format=json gives JSON even to a client that
    // accepts text/csv, and so does any other word but csv.
    const std::string format = request.query("format");
    if (!format.empty())
        return format == "csv";
    // `header` is tested before it is called, as it may be unset.
    return request.header && request.header("Accept").find("text/csv") != std::string::npos;
}

// RFC 3339 in UTC, to the second.
std::string utc_text(int64_t ms)
{
    // floor() rounds down before 1970 as well: -500 ms belongs to second -1, 23:59:59, where a
    // plain cast would give second 0.
    const std::time_t t = static_cast<std::time_t>(std::floor(static_cast<double>(ms) / 1000));
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    // strftime() returns the length without the terminating zero, which is just what the string
    // constructor takes.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm));
}

// A number as JSON and CSV show it: up to 6 significant decimals, no noise.
std::string number(double v)
{
    // Only the CSV branches come through here; the JSON ones hand over the full doubles. 1234567
    // is written as 1.23457e+06.
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

Reply answer(std::string body, bool csv)
{
    Reply r;
    r.content_type = csv ? "text/csv; charset=utf-8" : "application/json";
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

const char *unavailable(const HistorySource *history)
{
    // The text doubles as the verdict: null means go on, anything else is the body of the 404.
    return history == nullptr ? "history is off (history.enabled)\n" : nullptr;
}

}  // namespace

bool asks_history(const Request &request)
{
    // A parameter given without a value counts as absent, as it does where the arguments are
    // parsed.
    for (const char *name : {"from", "to", "step", "keys", "format"})
        if (!request.query(name).empty())
            return true;
    return false;
}

Reply history_reply(const HistorySource *history, const Request &request, WallClock::time_point now)
{
    if (const char *off = unavailable(history))
        return plain(404, off);
    const int64_t now_ms = unix_ms(now);
    bool bad = false;
    const Span span = span_of(request, now_ms, now_ms, kDefaultSpanS, bad);
    const std::string step_text = request.query("step");
    char *end = nullptr;
    // No step is passed on as 0. Text that does not start with a number also yields 0 but is
    // refused below, because there step_text is not empty.
    const double step_s = step_text.empty() ? 0 : std::strtod(step_text.c_str(), &end);
    // Written as !(step_s > 0) so that NaN, for which every comparison is false, is refused along
    // with zero and negatives. The upper limit also stops infinity.
    if (bad || (!step_text.empty() && (*end != '\0' || !(step_s > 0) || step_s > 1e9)))
        return plain(400, "from and to are Unix seconds (negative: before now), step seconds\n");
    HistoryRequest q;
    q.from_ms = span.from_ms;
    q.to_ms = span.to_ms;
    q.step_ms = static_cast<int64_t>(std::llround(step_s * 1000));
    const std::string keys = request.query("keys");
    // `<=` lets a trailing comma produce one last, empty key, which is checked like the others.
    // For "a,b" `at` goes 0, 2, 4, and 4 is past the size of 3, so the loop ends.
    for (std::size_t at = 0; !keys.empty() && at <= keys.size();) {
        const std::size_t comma = std::min(keys.find(',', at), keys.size());
        const std::string key = keys.substr(at, comma - at);
        // The size is tested before adding, so the 65th key is refused. Repeated keys count
        // towards the limit.
        if (qmodel::by_key(key) == nullptr || q.keys.size() >= kMaxKeys)
            return plain(400, "keys: field model keys, comma-separated (at most 64)\n");
        q.keys.push_back(key);
        at = comma + 1;
    }
    HistoryAnswer a;
    std::string error;
    // The status hangs on the wording of the error: text containing "not open" means the file is
    // unavailable, 503, and the rest is blamed on the query, 400. Rewording it at the source
    // changes the reply.
    if (!history->history(q, a, error))
        return plain(error.find("not open") != std::string::npos ? 503 : 400, error + "\n");
    if (wants_csv(request)) {
        // One row per point, with key and unit repeated, so series of different lengths fit in one
        // table.
        std::string csv = "time,key,unit,mean,min,max,last\r\n";
        for (const HistorySeries &s : a.series)
            for (const HistoryPoint &p : s.points)
                csv += utc_text(p.time_ms) + ',' + s.key + ',' + s.unit + ',' + number(p.mean) +
                       ',' + number(p.min) + ',' + number(p.max) + ',' + number(p.last) + "\r\n";
        return answer(std::move(csv), true);
    }
    nlohmann::json series = nlohmann::json::array();
    for (const HistorySeries &s : a.series) {
        nlohmann::json points = nlohmann::json::array();
        // Points are bare arrays to keep long series small; their order must stay that of
        // "columns" below and of the CSV header above.
        for (const HistoryPoint &p : s.points)
            points.push_back({static_cast<double>(p.time_ms) / 1000, p.mean, p.min, p.max, p.last});
        series.push_back({
            {"key",    s.key                          },
            {"unit",   s.unit                         },
            {"kind",   s.counter ? "counter" : "gauge"},
            {"points", std::move(points)              }
        });
    }
    const nlohmann::json body = {
        {"from",    static_cast<double>(a.from_ms) / 1000 },
        {"to",      static_cast<double>(a.to_ms) / 1000   },
        {"step",    static_cast<double>(a.step_ms) / 1000 },
        {"source",  a.source                              },
        {"columns", {"time", "mean", "min", "max", "last"}},
        {"series",  std::move(series)                     },
    };
    return answer(body.dump(), false);
}

Reply days_reply(const HistorySource *history, const Request &request, WallClock::time_point now)
{
    if (const char *off = unavailable(history))
        return plain(404, off);
    const int64_t now_ms = unix_ms(now);
    bool bad = false;
    // The day running now started before now: `to` is just past it.
    const Span span = span_of(request, now_ms, now_ms + 1, kDefaultDaysS, bad);
    if (bad)
        return plain(400, "from and to are Unix seconds (negative: before now)\n");
    std::vector<DayRow> rows;
    std::string error;
    // Here a failure is 503 whatever the text says, unlike in history_reply().
    if (!history->days(span.from_ms, span.to_ms, rows, error))
        return plain(503, error + "\n");
    if (wants_csv(request)) {
        std::string csv = "date,start,end,open,energy_kwh,charge_ah,pv_voltage_max_v,"
                          "output_power_max_w,battery_voltage_min_v,battery_voltage_max_v,"
                          "absorb_s,float_s,down_s\r\n";
        // The values must follow the order of the header line above; nothing else ties the two
        // together.
        for (const DayRow &d : rows)
            csv += d.date + ',' + utc_text(d.start_ms) + ',' + utc_text(d.end_ms) + ',' +
                   (d.open ? "1" : "0") + ',' + number(d.energy_kwh) + ',' + number(d.charge_ah) +
                   ',' + number(d.pv_voltage_max) + ',' + number(d.output_power_max) + ',' +
                   number(d.battery_voltage_min) + ',' + number(d.battery_voltage_max) + ',' +
                   number(d.absorb_s) + ',' + number(d.float_s) + ',' + number(d.down_s) + "\r\n";
        return answer(std::move(csv), true);
    }
    nlohmann::json days = nlohmann::json::array();
    for (const DayRow &d : rows)
        days.push_back({
            {"date",                  d.date                                },
            {"start",                 static_cast<double>(d.start_ms) / 1000},
            {"end",                   static_cast<double>(d.end_ms) / 1000  },
            {"open",                  d.open                                },
            {"energy_kwh",            d.energy_kwh                          },
            {"charge_ah",             d.charge_ah                           },
            {"pv_voltage_max_v",      d.pv_voltage_max                      },
            {"output_power_max_w",    d.output_power_max                    },
            {"battery_voltage_min_v", d.battery_voltage_min                 },
            {"battery_voltage_max_v", d.battery_voltage_max                 },
            {"absorb_s",              d.absorb_s                            },
            {"float_s",               d.float_s                             },
            {"down_s",                d.down_s                              },
        });
    // The braces hold a single name and value pair, which the library reads as an object with the
    // key "days", not as an array.
    return answer(
        nlohmann::json{
            {"days", std::move(days)}
    }
            .dump(),
        false);
}

}  // namespace qd

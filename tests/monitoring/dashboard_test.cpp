// The shipped Grafana dashboard and Prometheus rules: the dashboard's form
// (importable and provisionable as it is), then every query of it and every
// rule against a real Prometheus server scraping quentard that watches the
// simulator. A query that returns nothing there is a broken panel.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string read_file(const std::string &path)
{
    // A file that cannot be opened gives an empty string and no error. The callers rely on this:
    // dashboard() then parses to a value that is not an object, and the rules test reports a rule
    // group without a test file by its empty text.
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The last argument turns parse exceptions off. Broken or missing JSON comes back as a discarded
// value for which is_object() is false, so a test has to assert is_object() before it looks up any
// member.
json dashboard() { return json::parse(read_file(QUENTAR_DASHBOARD), nullptr, false); }

// Every panel, those inside collapsed rows too.
std::vector<json> all_panels(const json &d)
{
    // The walk goes one level down, and a row comes out before the panels it holds. `d` must be an
    // object, as value() throws on any other kind of JSON. A panel without a "panels" member falls
    // back to an empty array and adds only itself.
    std::vector<json> out;
    for (const json &p : d.value("panels", json::array())) {
        out.push_back(p);
        for (const json &inner : p.value("panels", json::array()))
            out.push_back(inner);
    }
    return out;
}

// Every "datasource" member anywhere in `j`, with the path to it.
void datasources(const json &j, const std::string &path,
                 std::vector<std::pair<std::string, json>> &out)
{
    // Strings, numbers, booleans and null match neither branch and end the recursion.
    if (j.is_object()) {
        for (const auto &[key, value] : j.items()) {
            std::string inner = path;
            inner += '/';
            inner += key;
            if (key == "datasource")
                out.emplace_back(inner, value);
            // The search goes on below a member that has just been recorded, so nested matches are
            // found too. The path grows by one step per level, for example
            // "/panels/0/targets/1/datasource", and names the culprit when a comparison fails.
            datasources(value, inner, out);
        }
    } else if (j.is_array()) {
        for (std::size_t i = 0; i < j.size(); ++i) {
            std::string inner = path;
            inner += '/';
            inner += std::to_string(i);
            datasources(j[i], inner, out);
        }
    }
}

// The returned pointer refers to an element inside `d` and is good only while that document lives.
// `d` must have templating.list, as the const operator[] does not create missing members. An
// unknown name gives nullptr.
const json *variable(const json &d, const std::string &name)
{
    for (const json &v : d["templating"]["list"])
        if (v.value("name", "") == name)
            return &v;
    return nullptr;
}

TEST(Dashboard, IsImportableAndProvisionableAsItIs)
{
    const json d = dashboard();
    ASSERT_TRUE(d.is_object()) << "not JSON: " << QUENTAR_DASHBOARD;
    EXPECT_FALSE(d.value("uid", "").empty()) << "a stable uid keeps links across imports";
    EXPECT_TRUE(d["schemaVersion"].is_number_integer());
    // Provisioning fills no import inputs: the data source comes from a variable.
    EXPECT_FALSE(d.contains("__inputs"));
    std::vector<std::pair<std::string, json>> refs;
    datasources(d, "", refs);
    // Without a lower bound the comparison loop below would pass on a dashboard in which no
    // reference was found at all.
    EXPECT_GT(refs.size(), 10U);
    // A braced list of pairs that begin with strings becomes a JSON object, so this is {"type":
    // ..., "uid": ...}. The comparison is exact: a reference with an additional member, or given
    // as a plain string, fails.
    const json wanted = {
        {"type", "prometheus"   },
        {"uid",  "${datasource}"}
    };
    for (const auto &[path, ref] : refs)
        EXPECT_EQ(ref, wanted) << path;

    const json *source = variable(d, "datasource");
    // Fatal on purpose, since the next lines dereference the pointer.
    ASSERT_NE(source, nullptr);
    EXPECT_EQ((*source)["type"], "datasource");
    EXPECT_EQ((*source)["query"], "prometheus");
    const json *job = variable(d, "job");
    ASSERT_NE(job, nullptr);
    EXPECT_EQ((*job)["type"], "query");
    const json *instance = variable(d, "instance");
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ((*instance)["type"], "query");
    EXPECT_TRUE((*instance)["multi"].get<bool>()) << "several controllers side by side";
    EXPECT_TRUE((*instance)["includeAll"].get<bool>());
    // The list of controllers has to depend on the chosen job, so its query must mention that
    // variable.
    EXPECT_NE((*instance)["definition"].get<std::string>().find("$job"), std::string::npos);
}

TEST(Dashboard, PanelsHaveTheirOwnIdsAndPlacesAndQueries)
{
    const json d = dashboard();
    ASSERT_TRUE(d.is_object());
    // Shared by the whole dashboard, so a panel inside a collapsed row may not reuse an id from
    // outside it.
    std::set<int> ids;
    struct Box {
        int x, y, w, h;
        std::string title;
    };
    std::vector<Box> boxes;
    std::set<std::string> titles;
    for (const json &p : all_panels(d)) {
        const std::string title = p.value("title", "");
        SCOPED_TRACE(title);
        EXPECT_TRUE(ids.insert(p["id"].get<int>()).second) << "id used twice";
        const json &g = p["gridPos"];
        const Box b{g["x"].get<int>(), g["y"].get<int>(), g["w"].get<int>(), g["h"].get<int>(),
                    title};
        EXPECT_GE(b.x, 0);
        EXPECT_GT(b.w, 0);
        EXPECT_GT(b.h, 0);
        // x + w is the first column after the panel: x = 12 with w = 12 gives 24 and just fits, x
        // = 13 with the same width does not.
        EXPECT_LE(b.x + b.w, 24) << "past the 24 columns";
        // Two boxes overlap when their ranges cross on both axes. The comparisons are strict, so
        // panels that only touch are fine: one covering columns 0 to 11 and one starting at 12
        // fail the test 12 < 12. Comparing with the boxes stored so far covers each pair once.
        for (const Box &o : boxes)
            EXPECT_FALSE(b.x < o.x + o.w && o.x < b.x + b.w && b.y < o.y + o.h && o.y < b.y + b.h)
                << "overlaps " << o.title;
        boxes.push_back(b);
        // A row carries no queries, but its id and its box have already been checked like those of
        // other panels.
        if (p["type"] == "row")
            continue;
        ASSERT_FALSE(p.value("targets", json::array()).empty());
        std::set<std::string> refs;
        for (const json &t : p["targets"]) {
            EXPECT_FALSE(t.value("expr", "").empty());
            // A missing refId counts as the empty string, so two targets of one panel that both
            // lack it also collide.
            EXPECT_TRUE(refs.insert(t.value("refId", "")).second) << "refId used twice";
        }
    }
    // What the dashboard is for.
    for (const char *wanted :
         {"Battery voltage", "Battery current", "PV voltage", "Power", "Charge stage",
          "Energy per day", "Temperatures", "Up", "Read errors"}) {
        bool found = false;
        for (const Box &b : boxes)
            found = found || b.title == wanted;
        EXPECT_TRUE(found) << wanted;
    }
}

std::string url_encode(const std::string &text)
{
    // Characters outside the unreserved set become a percent sign and two hex digits: `up{` turns
    // into `up%7B`. PromQL is full of braces, quotes and spaces that would otherwise break the
    // request line.
    std::string out;
    // Unsigned, because isalnum() is undefined for negative values and a signed byte above 127
    // would print as more than two hex digits.
    for (const unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for the percent sign, two digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The dashboard's variables as Grafana fills them for the controller
// "bench" of the job "quentar".
std::string with_variables(std::string expr)
{
    const std::pair<const char *, const char *> values[] = {
        {"$__rate_interval", "1m"     },
        {"${instance}",      "bench"  },
        {"$instance",        "bench"  },
        {"${job}",           "quentar"},
        {"$job",             "quentar"},
    };
    // The search restarts at the beginning after each replacement and ends because no value
    // contains a variable's name. For example `rate(m{job="$job"}[$__rate_interval])` becomes
    // `rate(m{job="quentar"}[1m])`.
    for (const auto &[name, value] : values)
        for (auto at = expr.find(name); at != std::string::npos; at = expr.find(name))
            expr.replace(at, std::string(name).size(), value);
    return expr;
}

// Prometheus with the shipped rules, scraping the service every second.
class Monitoring : public svctest::Watched {
  protected:
    void start_prometheus()
    {
        // The service has to run before the configuration is written, as its port becomes the
        // scrape target.
        start_service();
        ASSERT_TRUE(wait_up(1));
        port_ = svctest::free_port();
        // honor_labels keeps the job and instance labels that the service itself exposes. Without
        // it Prometheus would put the target's address in `instance`, and the queries for "bench"
        // would find nothing.
        const std::string config = dir_.write(
            "prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " QUENTAR_RULES_DIR "/alerts.yml\n  - " QUENTAR_RULES_DIR
            "/records.yml\n"
            "scrape_configs:\n  - job_name: quentar\n    honor_labels: true\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" +
                std::to_string(service->port()) + "']\n");
        prometheus_ = std::make_unique<svctest::Process>(
            "prometheus",
            std::vector<std::string>{
                "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
        ASSERT_TRUE(prometheus_->ok());
        // Three scrapes of the service: enough for rate() and increase().
        ASSERT_TRUE(svctest::eventually(
            [&] {
                // A sample is a pair of timestamp and value, the value being a string, hence index
                // 1 and stod(). While Prometheus is still starting, query() gives an empty array
                // and the wait goes on.
                const json r = query("count_over_time(quentar_up{instance=\"bench\"}[1m])");
                return !r.empty() && std::stod(r[0]["value"][1].get<std::string>()) >= 3;
            },
            30s))
            << prometheus_->log();
    }

    // HTTP/1.0: long answers (the rules) come whole, not in chunks.
    json api(const std::string &path) const
    {
        const auto r =
            svctest::exchange(port_, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", 5s);
        const json j = json::parse(r.body, nullptr, false);
        // A refused connection, an error status or a body that is not JSON all end as null, which
        // lets the polling callers simply try again.
        return r.status == 200 && j.is_object() ? j["data"] : json();
    }

    // The instant result of `expr`: an array of series (empty on an error).
    json query(const std::string &expr) const
    {
        const json data = api("/api/v1/query?query=" + url_encode(expr));
        return data.is_object() ? data["result"] : json::array();
    }

    std::string log() const { return prometheus_ ? prometheus_->log() : std::string(); }

    // Declared before the process, so it is destroyed after it: Prometheus goes away before the
    // directory with its configuration and data.
    svctest::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<svctest::Process> prometheus_;
};

TEST_F(Monitoring, EveryDashboardQueryReturnsData)
{
    const json d = dashboard();
    ASSERT_TRUE(d.is_object());
    start_prometheus();
    int checked = 0;
    for (const json &p : all_panels(d)) {
        for (const json &t : p.value("targets", json::array())) {
            const std::string expr = with_variables(t["expr"].get<std::string>());
            SCOPED_TRACE(p["title"].get<std::string>() + ": " + expr);
            ASSERT_EQ(expr.find('$'), std::string::npos) << "a variable the test does not fill";
            const json result = query(expr);
            EXPECT_FALSE(result.empty()) << log();
            // `up` is written by Prometheus about the scrape target, so its instance is the host
            // and port. The other series carry the service's own label. An expression that
            // aggregates the instance away yields an empty label here and fails.
            for (const json &series : result)
                EXPECT_EQ(series["metric"].value("instance", ""),
                          expr.rfind("up{", 0) == 0 ? "127.0.0.1:" + std::to_string(service->port())
                                                    : "bench")
                    << series.dump();
            ++checked;
        }
    }
    EXPECT_GE(checked, 20);
    // The charge stage panels show the one stage the controller is in.
    EXPECT_EQ(query(with_variables("quentar_charge_stage{instance=~\"$instance\"} == 1")).size(),
              1U);

    // The variables' own queries (label_values(METRIC, LABEL)) list the controller.
    for (const char *name : {"job", "instance"}) {
        SCOPED_TRACE(name);
        const std::string definition = (*variable(d, name))["definition"].get<std::string>();
        const auto open = definition.find('(');
        // The last comma separates the label, since the metric's matcher may contain commas too.
        // In `label_values(m, job)` the parenthesis is at 12 and the comma at 14, so the match is
        // the 1 character from 13, `m`. The label is the 20 - 14 - 2 = 4 characters from 15, `
        // job`, which then loses its leading space.
        const auto comma = definition.rfind(',');
        ASSERT_EQ(definition.rfind("label_values(", 0), 0U);
        const std::string match = with_variables(definition.substr(open + 1, comma - open - 1));
        std::string label = definition.substr(comma + 1, definition.size() - comma - 2);
        label.erase(0, label.find_first_not_of(' '));
        const json values = api("/api/v1/label/" + label + "/values?match[]=" + url_encode(match));
        EXPECT_EQ(values, json::array({std::string(name) == "job" ? "quentar" : "bench"}));
    }
}

TEST_F(Monitoring, RulesLoadEvaluateAndHaveTheirTests)
{
    start_prometheus();
    json groups;
    // Every rule evaluated once at least, without an error.
    const bool healthy = svctest::eventually(
        [&] {
            // On a failed request api() gives null; indexing that temporary yields null again, so
            // the is_array() test below turns it into another try. The last answer stays in
            // `groups` for the checks after the wait.
            groups = api("/api/v1/rules")["groups"];
            if (!groups.is_array() || groups.empty())
                return false;
            for (const json &g : groups)
                for (const json &r : g["rules"])
                    if (r["health"] != "ok")
                        return false;
            return true;
        },
        20s);
    EXPECT_TRUE(healthy) << groups.dump(1) << log();
    ASSERT_TRUE(groups.is_array());

    // Kept across the groups, so a name used in two of them is caught as well.
    std::set<std::string> names;
    for (const json &g : groups) {
        const std::string group = g["name"].get<std::string>();
        SCOPED_TRACE(group);
        // The prefix is 8 characters long, which is what substr(8) cuts off below: a group
        // `quentar.x` is looked up in `x.test.yml`.
        ASSERT_EQ(group.rfind("quentar.", 0), 0U);
        // A promtool test file per group, and each alert of it tested there.
        const std::string tests =
            read_file(std::string(QUENTAR_RULE_TESTS_DIR "/") + group.substr(8) + ".test.yml");
        EXPECT_FALSE(tests.empty()) << "no " << group.substr(8) << ".test.yml";
        for (const json &r : g["rules"]) {
            const std::string name = r["name"].get<std::string>();
            EXPECT_TRUE(names.insert(name).second) << name << " twice";
            if (r["type"] == "alerting") {
                // The test file is searched as plain text. The newline ends the name, so that an
                // alert is not taken as tested because a longer name begins with it.
                EXPECT_NE(tests.find("alertname: " + name + "\n"), std::string::npos) << name;
                EXPECT_FALSE(r["annotations"].value("summary", "").empty()) << name;
                EXPECT_FALSE(r["labels"].value("severity", "").empty()) << name;
            } else {
                EXPECT_NE(tests.find("expr: " + name + "\n"), std::string::npos) << name;
                // A recording rule's series exist once the service was scraped.
                EXPECT_TRUE(svctest::eventually(
                    [&] {
                        // A rule can be healthy and still have produced nothing if it ran before
                        // the first scrape, hence the wait. More than one series would mean that
                        // the recorded labels do not identify the controller.
                        const json s = query(name + "{instance=\"bench\",job=\"quentar\"}");
                        return s.size() == 1;
                    },
                    10s))
                    << name << "\n"
                    << log();
            }
        }
    }
    // The loop above sees only the rules that were loaded, so an alert that was removed or renamed
    // would pass there; this list catches it.
    for (const char *alert :
         {"QuentarControllerDown", "QuentarServiceDown", "QuentarReadErrors",
          "QuentarBatteryVoltageLow", "QuentarBatteryVoltageHigh", "QuentarBatteryTemperatureHigh",
          "QuentarControllerTemperatureHigh", "QuentarNoPV"})
        EXPECT_EQ(names.count(alert), 1U) << alert;
    // Nothing is wrong with the simulated controller: no alert is pending.
    EXPECT_EQ(api("/api/v1/alerts")["alerts"], json::array()) << log();
}

}  // namespace

// /metrics and the JSON views against the simulator's registers, checked by
// promtool and scraped by a real Prometheus server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "child_process.h"
#include "service_fixture.h"

namespace {

using namespace std::chrono_literals;
using svctest::eventually;
using svctest::get;
using svctest::metric;

// The tests share the fixture's simulator and service: registers are set on the simulator, the
// service polls them, and the results are read back over HTTP. Values wanted in the first answer
// are therefore set before start_service.
class Metrics : public svctest::Watched {};

// Register values and what they must become, in base units.
struct Expected {
    int reg;
    // The raw 16-bit word. Negative readings are given in two's complement: 0xFFF6 is -10, which
    // in tenths is -1.0.
    uint16_t value;
    // A bare metric name, or one with its full label set; series_of tells them apart by the brace.
    const char *series;
    double metric;
};
// Rows that share a register must give it the same value, because all rows are written before the
// service starts and the last write would win. The two 4120 rows check that the active stage reads
// 1 and another stage reads 0.
const Expected kExpected[] = {
    {4115, 251,    "quentar_battery_voltage_volts",                             25.1       },
    {4116, 0xFFF6, "quentar_pv_voltage_volts",                                  -1.0       }, // signed tenths
    {4117, 123,    "quentar_output_current_amperes",                            12.3       },
    {4119, 412,    "quentar_output_power_watts",                                412        },
    {4118, 35,     "quentar_energy_today_joules",                               3.5 * 3.6e6}, // kWh tenths
    {4125, 65,     "quentar_charge_today_coulombs",                             65 * 3600.0}, // Ah
    {4120, 0x0300, "quentar_charge_stage{instance=\"bench\",stage=\"absorb\"}", 1          },
    {4120, 0x0300, "quentar_charge_stage{instance=\"bench\",stage=\"float\"}",  0          },
};

// A bare name gets the fixture's instance label; a name that already has labels must include it
// itself and is used unchanged.
std::string series_of(const Expected &e)
{
    const std::string s = e.series;
    return s.find('{') != std::string::npos ? s : s + "{instance=\"bench\"}";
}

TEST_F(Metrics, ValuesAreTheSimulatorsInBaseUnits)
{
    for (const Expected &e : kExpected)
        sim.set(e.reg, e.value);
    start_service();
    ASSERT_TRUE(wait_up(1));
    const std::string text = metrics();
    // The tolerance scales with the expected value (about 0.0126 for 12.6 million joules), and the
    // fixed part keeps it above zero when 0 is expected.
    for (const Expected &e : kExpected)
        EXPECT_NEAR(metric(text, series_of(e)), e.metric, 1e-9 * std::fabs(e.metric) + 1e-9)
            << series_of(e) << "\n"
            << text;
    EXPECT_NE(text.find("quentar_device_info{instance=\"bench\",device_type=\"251\""),
              std::string::npos);
}

// The label names of quentar_device_info's sample in a Prometheus text, in
// their order, without the service's own `instance`.
std::vector<std::string> info_labels(const std::string &text)
{
    // The leading newline ties the match to the start of a line, so the sample needs some line
    // before it, such as its HELP or TYPE line.
    const std::size_t at = text.find("\nquentar_device_info{");
    if (at == std::string::npos)
        return {};
    const std::size_t open = text.find('{', at);
    const std::string inside = text.substr(open + 1, text.find("} ", open) - open - 1);
    std::vector<std::string> names;
    // Each round starts with i at a label name. For instance="bench",device_type="251" the first
    // round finds eq at 8 and the closing quote at 15, then moves i to 17, where device_type
    // starts. After the last label i is past the end and the loop stops.
    for (std::size_t i = 0; i < inside.size();) {
        const std::size_t eq = inside.find("=\"", i);
        if (eq == std::string::npos)
            break;
        std::size_t end = eq + 2;  // the closing quote: one not escaped
        // A backslash is skipped together with the character after it, so an escaped quote inside
        // a value does not end the value.
        while (end < inside.size() && inside[end] != '"')
            end += inside[end] == '\\' ? 2 : 1;
        if (inside.compare(i, eq - i, "instance") != 0)
            names.push_back(inside.substr(i, eq - i));
        i = end + 2;  // past '",'
    }
    return names;
}

TEST_F(Metrics, DeviceInfoLabelsAreTheToolsLabels)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    std::vector<std::string> service_labels;
    // Waits for a third label, so the comparison below covers more than the two fixed ones and
    // taking the first two stays in range.
    ASSERT_TRUE(svctest::eventually(
        [&] {
            service_labels = info_labels(metrics());
            return service_labels.size() > 2;
        },
        5s));
    service.reset();  // the controller's one connection, for the tool

    const qtest::Spawned tool = qtest::spawn({QUENTAR_TOOL_PATH, "dump", "--prometheus", "--host",
                                              "127.0.0.1", "--port", std::to_string(sim.port())});
    ASSERT_GE(tool.pid, 0);
    // One deadline covers both reading the tool's output and waiting for its exit.
    const auto end = qtest::Clock::now() + 60s;
    std::string out, err;
    qtest::pump(tool.out, tool.err, end, out, err);
    ASSERT_EQ(qtest::reap(tool.pid, end), 0) << err;
    const std::vector<std::string> tool_labels = info_labels(out);

    // Both start with the type code and the model text, under the same names,
    // and every label the service gives, the tool's dump (all fields) gives.
    ASSERT_GE(tool_labels.size(), 2u) << out;
    EXPECT_EQ(std::vector<std::string>(tool_labels.begin(), tool_labels.begin() + 2),
              (std::vector<std::string>{"device_type", "device_model"}));
    EXPECT_EQ(std::vector<std::string>(service_labels.begin(), service_labels.begin() + 2),
              (std::vector<std::string>{"device_type", "device_model"}));
    // Checked in one direction only: the tool may give labels that the service lacks.
    for (const std::string &name : service_labels)
        EXPECT_NE(std::find(tool_labels.begin(), tool_labels.end(), name), tool_labels.end())
            << name << " is a label of the service's quentar_device_info, not of the tool's";
}

TEST_F(Metrics, ChangedRegisterShowsAfterTheNextSweep)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    sim.set(4115, 262);
    // Until a sweep picks up the new value the old one is served, so the check repeats. Exact
    // equality works because 26.2 in the text parses to the same double as the literal.
    EXPECT_TRUE(eventually(
        [&] {
            return metric(metrics(), "quentar_battery_voltage_volts{instance=\"bench\"}") == 26.2;
        },
        3s));
}

TEST_F(Metrics, PromtoolAcceptsTheTextUpAndDown)
{
    start_service();
    ASSERT_TRUE(wait_up(1));
    const svctest::TempDir dir;
    const std::string up_file = dir.write("up.txt", metrics());
    // The service keeps answering /metrics without its controller, and that text must be valid
    // too.
    sim.stop();
    ASSERT_TRUE(wait_up(0));
    const std::string down_file = dir.write("down.txt", metrics());
    for (const std::string &file : {up_file, down_file}) {
        SCOPED_TRACE(file);
        // Standard error is merged in so that promtool's complaints land in out as well.
        const std::string command = "promtool check metrics < " + file + " 2>&1";
        FILE *p = popen(command.c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (std::fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        EXPECT_EQ(pclose(p), 0) << out;
        // Stricter than the exit status: a warning alone also fails the test.
        EXPECT_EQ(out, "") << "promtool finds nothing to say";
    }
}

TEST_F(Metrics, JsonGivesNumbersInSiUnitsWithTheirAge)
{
    sim.set(4115, 251);
    sim.set(4120, 0x0300);
    start_service();
    ASSERT_TRUE(wait_up(1));
    const auto status = nlohmann::json::parse(get(service->port(), "/api/v1/status").body);
    EXPECT_TRUE(status["up"].get<bool>());
    EXPECT_EQ(status["name"], "bench");
    const auto &battery = status["values"]["battery_voltage"];
    EXPECT_DOUBLE_EQ(battery["value"].get<double>(), 25.1);
    EXPECT_EQ(battery["unit"], "V");
    EXPECT_GE(battery["age_seconds"].get<double>(), 0);
    EXPECT_LT(battery["age_seconds"].get<double>(), 2);
    EXPECT_EQ(status["values"]["charge_stage"]["state"], "absorb");
    EXPECT_EQ(status["values"]["charge_stage"]["text"], "Absorb");
    const auto fields = nlohmann::json::parse(get(service->port(), "/api/v1/fields").body);
    // One field of the settings group is enough.
    bool settings = false;
    for (const auto &f : fields["fields"])
        settings = settings || f["group"] == "settings";
    EXPECT_TRUE(settings);
}

TEST_F(Metrics, PrometheusScrapesTheService)
{
    sim.set(4115, 253);
    start_service();
    ASSERT_TRUE(wait_up(1));
    const svctest::TempDir dir;
    const int port = svctest::free_port();
    // honor_labels keeps the scraped instance="bench". Without it Prometheus would put the
    // target's address in instance, and the last query would find nothing.
    const std::string config = dir.write(
        "prometheus.yml", "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                          "scrape_configs:\n  - job_name: quentar\n    honor_labels: true\n"
                          "    static_configs:\n      - targets: ['127.0.0.1:" +
                              std::to_string(service->port()) + "']\n");
    // Declared after dir, so it is destroyed before the directory that holds its data.
    svctest::Process prometheus(
        "prometheus",
        {"--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/data",
         "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
    ASSERT_TRUE(prometheus.ok());
    // Gives NaN for a failed request, unparsable JSON or an empty result. NaN equals nothing, so
    // the callers simply try again.
    auto query = [&](const std::string &q) {
        const auto r = get(port, "/api/v1/query?query=" + q, 2s);
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (r.status != 200 || !j.is_object() || j["data"]["result"].empty())
            return std::nan("");
        // Prometheus gives a sample as a timestamp and a value, the value as a string; hence index
        // 1 and stod.
        return std::stod(j["data"]["result"][0]["value"][1].get<std::string>());
    };
    // Prometheus sets up to 1 itself once a scrape succeeds. The long limit includes the server's
    // own start.
    EXPECT_TRUE(eventually([&] { return query("up") == 1; }, 30s)) << prometheus.log();
    // The query is {instance="bench"} percent-encoded for the URL; register value 253 must arrive
    // as 25.3.
    EXPECT_TRUE(eventually(
        [&] { return query("quentar_battery_voltage_volts%7Binstance%3D%22bench%22%7D") == 25.3; },
        10s))
        << prometheus.log();
}

}  // namespace

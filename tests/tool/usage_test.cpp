// Exit statuses: usage errors (2) stop before any connection, with one line
// saying what is wrong; failures (1) carry the library's text; --help works
// for the tool and every command.
#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;

struct Misuse {
    std::string name;
    // "@": --host and --port of the simulator; "PORT": the simulator's port
    std::vector<std::string> args;
    std::string says;  // part of the message
};

// clang-format off
const Misuse kMisuses[] = {
    {"FieldBeyondIndices", {"read", "@", "318"}, "no field 318"},
    {"RegisterOutsideBands", {"read", "@", "4400"}, "no field 4400"},
    {"FieldNotANumber", {"read", "@", "14x"}, "bad field '14x'"},
    {"UnknownKey", {"read", "@", "battery_volts"}, "bad field 'battery_volts'"},
    {"NegativeField", {"log", "@", "--", "-1"}, "bad field '-1'"},
    {"NoField", {"read", "@"}, "FIELD"},
    {"ShortHost", {"status", "--host", "127.1", "--port", "PORT"}, "bad host '127.1'"},
    {"OctalHost", {"status", "--host", "010.0.0.1", "--port", "PORT"}, "bad host"},
    {"HexHost", {"status", "--host", "0x7f000001", "--port", "PORT"}, "bad host"},
    {"EmptyHost", {"status", "--host", "", "--port", "PORT"}, "--host"},
    {"NoHost", {"status", "--port", "PORT"}, "--host"},
    {"PortZero", {"status", "--host", "127.0.0.1", "--port", "0"}, "--port"},
    {"PortTooBig", {"status", "--host", "127.0.0.1", "--port", "65536"}, "--port"},
    {"PortNotANumber", {"status", "--host", "127.0.0.1", "--port", "x"}, "--port"},
    {"ValueTooBig", {"write", "@", "49", "65536"}, "bad value"},
    {"ValueBetweenSteps", {"write", "@", "49", "27.55"}, "not a multiple of 0.1 V"},
    {"ValueBelowRange", {"write", "@", "49", "-0.1"}, "-0.1 V is outside 10 to 70 V"},
    {"RawNotWhole", {"write", "@", "49", "27.5", "--raw"}, "bad value"},
    {"ValueMissing", {"write", "@", "49"}, "VALUE"},
    {"ReadOnlyField", {"write", "@", "14", "1"}, "--force"},
    {"LogZero", {"clear-log", "@", "0"}, "bad log number 0"},
    {"LogEight", {"clear-log", "@", "8"}, "bad log number 8"},
    {"UnknownBlock", {"watch", "@", "power"}, "BLOCK"},
    {"IntervalZero", {"watch", "@", "--interval", "0"}, "interval"},
    {"CountNegative", {"log", "@", "--count", "-2", "14"}, "count"},
    {"WatchCountEmpty", {"watch", "@", "--count", ""}, "--count"},
    {"LogCountEmpty", {"log", "@", "--count", "", "14"}, "--count"},
    {"CountMalformed", {"watch", "@", "--count", "5x"}, "--count"},
    {"IntervalEmpty", {"watch", "@", "--interval", ""}, "--interval"},
    {"PortEmpty", {"status", "--host", "127.0.0.1", "--port", ""}, "--port"},
    {"TextfileEmpty", {"status", "@", "--textfile", ""}, "--textfile"},
    {"TextfileAndJson", {"status", "@", "--textfile", "x.prom", "--json"}, "excludes"},
    {"TwoFormats", {"status", "@", "--json", "--csv"}, "excludes"},
    {"NoPrometheusForInfo", {"info", "@", "--prometheus"}, "unknown option --prometheus"},
    {"NoTimeoutOption", {"status", "@", "--timeout", "5"}, "unknown option --timeout"},
    {"ExtraArgument", {"status", "@", "now"}, "too many"},
    {"UnknownCommand", {"reboot"}, "unknown command 'reboot'"},
    {"NoCommand", {}, "a command is required"},
    {"DemoDeviceType", {"demo", "--device-type", "300"}, "--device-type"},
    {"DemoDeviceTypeEmpty", {"demo", "--device-type", ""}, "--device-type"},
};
// clang-format on

void PrintTo(const Misuse &c, std::ostream *os) { *os << c.name; }

// The simulator listens on a loopback address of its own: a service child of
// another test, still reconnecting to a port its simulator has freed, cannot
// reach it when the port is reused, so every connection seen is the tool's.
constexpr const char *kOwnAddress = "127.0.2.1";

qsim::Options own_address()
{
    qsim::Options o = qtest::sim_options();
    o.address = kOwnAddress;
    return o;
}

class Usage : public Tool, public ::testing::WithParamInterface<Misuse> {
  protected:
    Usage() : Tool(own_address()) {}
};

TEST_P(Usage, ExitsTwoWithOneLineBeforeConnecting)
{
    std::vector<std::string> args;
    for (const std::string &a : GetParam().args) {
        if (a == "@")
            args.insert(args.end(), {"--host", kOwnAddress, "--port", std::to_string(sim.port())});
        else
            args.push_back(a == "PORT" ? std::to_string(sim.port()) : a);
    }
    const Result r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_EQ(r.err.rfind("quentar", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
    EXPECT_TRUE(sim.events().empty()) << "connected despite a usage error";
}

INSTANTIATE_TEST_SUITE_P(Tool, Usage, ::testing::ValuesIn(kMisuses),
                         [](const auto &tp) { return tp.param.name; });

// No controller listening: status 1, the library's text on standard error
// in one line, and in the JSON document or the Prometheus text.
TEST(ToolFailure, NoControllerExitsOneWithTheLibraryText)
{
    const std::string port = std::to_string(qtest::refused_port());
    const std::string text = "Quentar Connection failed:Connection refused";
    // clang-format off
    const std::vector<std::vector<std::string>> commands = {
        {"info"}, {"read", "14"}, {"dump"}, {"write", "49", "27.0"}, {"save"},
        {"clear-log", "1"}, {"log", "--count", "1", "14"}, {"watch", "--count", "1"},
    };
    // clang-format on
    for (const std::vector<std::string> &args : commands) {
        std::vector<std::string> all = args;
        all.insert(all.begin() + 1, {"--host", "127.0.0.1", "--port", port});
        const Result r = run(all);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.out, "") << args[0];
        EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;

        all.push_back("--json");
        const Result js = run(all);
        EXPECT_EQ(js.status, 1);
        const json doc = parse_json(lines(js.out).empty() ? "" : lines(js.out)[0]);
        EXPECT_EQ(doc["ok"], false) << args[0];
        EXPECT_EQ(doc["error"], text) << args[0];
    }
    const Result prom = run({"status", "--host", "127.0.0.1", "--port", port, "--prometheus"});
    EXPECT_EQ(prom.status, 1);
    const auto series = parse_prometheus(prom.out);
    EXPECT_EQ(series.at("quentar_up"), 0);
    EXPECT_EQ(series.size(), 2u) << prom.out;  // up and the scrape duration, nothing stale
}

// The tool resolves a host name itself and hands the library the address.
TEST_F(Tool, HostNameIsResolved)
{
    const Result r = run({"status", "--host", "localhost", "--port", std::to_string(sim.port())});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("at 127.0.0.1:"), std::string::npos) << r.out;
}

TEST(ToolHelp, ForTheToolAndEveryCommand)
{
    const Result top = run({"--help"});
    EXPECT_EQ(top.status, 0);
    const std::vector<std::string> commands{"info",   "status", "settings", "read",   "dump",
                                            "fields", "write",  "save",     "unlock", "clear-log",
                                            "watch",  "log",    "demo"};
    for (const std::string &c : commands) {
        EXPECT_NE(top.out.find("  " + c + " "), std::string::npos) << c;
        const Result r = run({c, "--help"});
        EXPECT_EQ(r.status, 0) << c;
        EXPECT_NE(r.out.find("Usage: quentar " + c), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const Result version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("quentar ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace tooltest

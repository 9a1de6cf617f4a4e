// What the tool hands to other programs, read by those programs: Prometheus
// text by promtool, JSON and CSV by Python, InfluxDB lines by a parser
// written here to the line protocol's rules; and the textfile recipe with
// the controller gone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <variant>

#include "child.h"

// POSIX leaves this declaration to the program. consume() passes it on so that the child finds
// programs through the same PATH.
extern char **environ;

namespace tooltest {
namespace {

// The status stays -1 when the program did not start or a signal ended it.
struct Program {
    int status = -1;
    std::string out;  // standard output and error together
};

// `argv` (under `timeout`) with `input` as its standard input.
Program consume(const std::vector<std::string> &argv, const std::string &input)
{
    // Input and output go through files, not pipes, so neither side can block on a full pipe. The
    // process id in the names keeps test processes that run side by side apart; calls within one
    // process reuse the names one after another.
    Program p;
    const std::string dir = ::testing::TempDir();
    const std::string in = dir + "quentar-consume-in-" + std::to_string(getpid());
    const std::string out = dir + "quentar-consume-out-" + std::to_string(getpid());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child opens it.
    std::ofstream(in, std::ios::binary) << input;
    std::vector<std::string> all{"timeout", "60"};
    all.insert(all.end(), argv.begin(), argv.end());
    // These pointers lead into the strings of `all`, so that vector must stay unchanged until the
    // spawn is done. The extra place is for the null pointer that ends the list.
    std::vector<char *> args;
    args.reserve(all.size() + 1);
    for (std::string &a : all)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added: standard output must already be the file when
    // standard error is made a copy of it. Both then share one file offset and do not overwrite
    // each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Only `timeout` itself is looked up here. If the program it should run is missing, rc is
    // still 0 and the status becomes 127; 124 means that the 60 seconds ran out.
    const int rc = posix_spawnp(&pid, "timeout", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
        int status = 0;
        // A signal can interrupt the wait. Without another try, status would keep its 0 and read
        // as a successful exit.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        p.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream file(out, std::ios::binary);
        p.out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
        ADD_FAILURE() << "cannot run " << argv[0] << ": " << std::strerror(rc);
    }
    unlink(in.c_str());
    unlink(out.c_str());
    return p;
}

// promtool prints nothing and exits 0 for text it takes without a warning.
void expect_promtool_accepts(const std::string &text)
{
    const Program p = consume({"promtool", "check", "metrics"}, text);
    EXPECT_EQ(p.status, 0) << p.out << "\n" << text;
    EXPECT_EQ(p.out, "") << text;
}

class Consumers : public Tool {
  protected:
    void SetUp() override
    {
        Tool::SetUp();
        sim.set(4120, 0x0500);  // float
        // The low word comes first: 1 * 65536 + 100 = 65636, the lifetime energy the tests below
        // expect. It does not fit 16 bits, so a tool that dropped the high word would be noticed.
        sim.set(4126, {100, 1});
    }
};

TEST_F(Consumers, PromtoolAcceptsEveryPrometheusOutput)
{
    // Nested lists crash clang-format 14.
    // clang-format off
    const std::vector<std::vector<std::string>> runs = {
        {"status", "--prometheus"},
        {"read", "--prometheus", "14", "25", "19", "0", "aux1_mode"},
        {"dump", "--prometheus"},
    };
    // clang-format on
    for (const std::vector<std::string> &args : runs) {
        const Result r = quentar(args[0], {args.begin() + 1, args.end()});
        ASSERT_EQ(r.status, 0) << r.err;
        SCOPED_TRACE(args[0]);
        expect_promtool_accepts(r.out);
        const auto series = parse_prometheus(r.out);
        // at() throws for a series that is missing, which fails the test just as a wrong value
        // does.
        EXPECT_EQ(series.at("quentar_up"), 1);
        EXPECT_GE(series.at("quentar_scrape_duration_seconds"), 0);
    }
    const auto status = parse_prometheus(quentar("status", {"--prometheus"}).out);
    EXPECT_EQ(status.at("quentar_battery_voltage_volts"), 27.2);
    EXPECT_EQ(status.at("quentar_charge_stage{stage=\"float\"}"), 1);
    // A stage that does not apply is still exported, with 0, so it must be there and not merely be
    // absent.
    EXPECT_EQ(status.at("quentar_charge_stage{stage=\"absorb\"}"), 0);
    // The sum holds whichever of the two states the simulator reports, as long as one is 1 and the
    // other 0.
    EXPECT_EQ(status.at("quentar_aux1_state{state=\"active\"}") +
                  status.at("quentar_aux1_state{state=\"not_active\"}"),
              1);
    EXPECT_EQ(status.count("quentar_aux2_state{state=\"active\"}"), 1u);
    // Prometheus output is in base units: 1.8 kWh at 3.6e6 J each is 6480000 J.
    EXPECT_EQ(status.at("quentar_energy_today_joules"), 1.8 * 3.6e6);
    // The identity labels are the ones quentard's /metrics gives too.
    const std::string text = quentar("status", {"--prometheus"}).out;
    // The leading line break ties the match to the start of a sample line, so HELP and TYPE lines
    // cannot satisfy it.
    EXPECT_NE(text.find("\nquentar_device_info{device_type=\"251\",device_model=\"Quentar 250 TR, "
                        "(Rev 3 )\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("{type="), std::string::npos) << text;
    const auto dump = parse_prometheus(quentar("dump", {"--prometheus"}).out);
    EXPECT_EQ(dump.at("quentar_energy_lifetime_joules_total"), 65636 * 3.6e6);
    // 5400 seconds are 90 minutes; the export must not carry the displayed unit over.
    EXPECT_EQ(dump.at("quentar_float_time_today_seconds"), 5400);  // shown in minutes

    // Calls run() directly, because at() would add the port of the live simulator. The exit status
    // is 1, yet the output must still be a valid scrape.
    const Result down = run({"status", "--host", "127.0.0.1", "--port",
                             std::to_string(qtest::refused_port()), "--prometheus"});
    EXPECT_EQ(down.status, 1);
    expect_promtool_accepts(down.out);
}

// JSON documents and NDJSON lines load with Python's json module, with
// numbers as numbers wherever there is a unit; CSV reads with its csv module
// into rows as long as the header, whose names are unique.
TEST_F(Consumers, PythonReadsJsonAndCsv)
{
    // Each input line is parsed by itself, so a status document has to fit on one line. The script
    // prints how many good values with a unit it saw, which also catches output that loads but has
    // lost items.
    const char *check_json = R"(
import json, sys
n = 0
for line in sys.stdin:
    doc = json.loads(line)
    for r in doc.get("items", doc.get("fields", [])):
        if r["ok"] and r["unit"]:
            assert isinstance(r["value"], (int, float)), r
            n += 1
        assert r["ok"] == (r["value"] is not None), r
print(n)
)";
    const std::string status = quentar("status", {"--json"}).out;
    const Program js = consume({"python3", "-c", check_json}, status);
    EXPECT_EQ(js.status, 0) << js.out;
    EXPECT_EQ(js.out, "19\n");  // the items of block 2 that have a unit
    const std::string log =
        quentar("log", {"--json", "--count", "3", "--interval", "0.05", "14", "31", "19"}).out;
    const Program nd = consume({"python3", "-c", check_json}, log);
    EXPECT_EQ(nd.status, 0) << nd.out;
    // Two of the three items asked for have a unit, so three lines give 3 * 2 = 6.
    EXPECT_EQ(nd.out, "6\n");

    // Empty input fails too, since rows[0] then raises an error and Python exits with a status
    // other than 0.
    const char *check_csv = R"(
import csv, sys
rows = list(csv.reader(sys.stdin))
assert len(set(rows[0])) == len(rows[0]), rows[0]
assert all(len(r) == len(rows[0]) for r in rows), rows
print(len(rows))
)";
    // Nested lists crash clang-format 14.
    // clang-format off
    const std::vector<std::vector<std::string>> runs = {
        {"status", "--csv"},
        {"info", "--csv"},
        {"dump", "--csv"},
        {"log", "--count", "2", "--interval", "0.05", "38", "53", "135", "0"},
    };
    // clang-format on
    for (const std::vector<std::string> &args : runs) {
        const Result r = quentar(args[0], {args.begin() + 1, args.end()});
        const Program p = consume({"python3", "-c", check_csv}, r.out);
        EXPECT_EQ(p.status, 0) << args[0] << ": " << p.out;
        // As many rows as text lines means that no quoted field runs over a line break.
        EXPECT_EQ(p.out, std::to_string(lines(r.out).size()) + "\n") << args[0];
    }
}

// The line protocol as InfluxDB documents it: measurement[,tag=value...]
// field=value[,field=value...] [timestamp]; commas, equals signs and blanks
// escaped with a backslash in names and tags; string field values in double
// quotes with \" and \\; integers end in i; floats are plain numbers.
using FieldValue = std::variant<double, long long, std::string, bool>;
// Names and texts are stored without their escapes. A repeated key keeps its last value, and time
// stays 0 when the line has no timestamp.
struct Point {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::map<std::string, FieldValue> fields;
    long long time = 0;
};

// Reads up to an unescaped character of `stops`; false at a bad escape.
bool token(const std::string &line, std::size_t &at, const char *stops, std::string &out)
{
    // On success `at` rests on the stop character, or at the end of the line, so the caller can
    // tell what ended the token and has to step over it itself.
    out.clear();
    while (at < line.size() && std::strchr(stops, line[at]) == nullptr) {
        if (line[at] == '\\') {
            if (at + 1 >= line.size())
                return false;
            ++at;
        }
        out += line[at++];
    }
    return true;
}

// The form of the text decides the type: a quote starts a string, then come the words for
// booleans, then a final i for an integer, and the rest must be a float. `at` ends just behind the
// value.
bool field_value(const std::string &line, std::size_t &at, FieldValue &value)
{
    if (at < line.size() && line[at] == '"') {
        std::string text;
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // Inside quotes only these two pairs are escapes; before another character the
            // backslash stays in the text.
            if (line[at] == '\\' && at + 1 < line.size() &&
                (line[at + 1] == '"' || line[at + 1] == '\\'))
                ++at;
            text += line[at];
        }
        // The line ended before the closing quote, as in `f="open`.
        if (at >= line.size())
            return false;
        ++at;
        value = text;
        return true;
    }
    std::string raw;
    if (!token(line, at, ", ", raw) || raw.empty())
        return false;
    if (raw == "t" || raw == "true" || raw == "f" || raw == "false") {
        value = raw[0] == 't';
        return true;
    }
    char *end = nullptr;
    if (raw.back() == 'i') {
        value = std::strtoll(raw.c_str(), &end, 10);
        // The number must stop right at the i: in "-3i" that is offset 2 of 3 characters.
        return end == raw.c_str() + raw.size() - 1;
    }
    value = std::strtod(raw.c_str(), &end);
    // Text left over after the number makes the value bad: for "1x" strtod stops at the x.
    return end == raw.c_str() + raw.size();
}

bool parse_line(const std::string &line, Point &p)
{
    std::size_t at = 0;
    if (!token(line, at, ", ", p.measurement) || p.measurement.empty())
        return false;
    while (at < line.size() && line[at] == ',') {
        std::string key, value;
        ++at;
        // The key runs up to the next equals sign, blanks included. For "m,t f=1" it becomes "t f"
        // with the value "1"; the line is then used up, and the check for a blank after the tags
        // rejects it.
        if (!token(line, at, "=", key) || at >= line.size() || !token(line, ++at, ", ", value) ||
            key.empty() || value.empty())
            return false;
        p.tags[key] = value;
    }
    if (at >= line.size() || line[at] != ' ')
        return false;
    // At least one field is required, hence the test at the end. The first step skips the blank
    // after the tags, later ones the comma between fields.
    do {
        std::string key;
        ++at;
        FieldValue value;
        if (!token(line, at, "=", key) || at >= line.size() || key.empty() ||
            !field_value(line, ++at, value))
            return false;
        p.fields[key] = value;
    } while (at < line.size() && line[at] == ',');
    if (at < line.size()) {
        if (line[at] != ' ')
            return false;
        const std::string stamp = line.substr(at + 1);
        char *end = nullptr;
        p.time = std::strtoll(stamp.c_str(), &end, 10);
        // A blank with nothing behind it is refused, and so is a stamp like "12x", where the
        // conversion stops early.
        return !stamp.empty() && end == stamp.c_str() + stamp.size();
    }
    return true;
}

// The tool's output is judged by this parser, so it is tried here on one line with each kind of
// value and on lines that it must refuse.
TEST(InfluxParser, FollowsTheDocumentedRules)
{
    Point p;
    ASSERT_TRUE(parse_line(R"(m\ x,t\,1=a\ b f="q\"s",i=-3i,b=t,x=1.5e3 1700000000000000000)", p));
    EXPECT_EQ(p.measurement, "m x");
    EXPECT_EQ(p.tags.at("t,1"), "a b");
    EXPECT_EQ(std::get<std::string>(p.fields.at("f")), "q\"s");
    EXPECT_EQ(std::get<long long>(p.fields.at("i")), -3);
    EXPECT_EQ(std::get<bool>(p.fields.at("b")), true);
    EXPECT_EQ(std::get<double>(p.fields.at("x")), 1500);
    for (const char *bad : {"m", "m f=", "m,t f=1", "m f=\"open", "m f=1 12x", "m f=1x"}) {
        Point q;
        EXPECT_FALSE(parse_line(bad, q)) << bad;
    }
}

TEST_F(Consumers, InfluxLinesForReadStatusDumpAndLog)
{
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Nested lists crash clang-format 14.
    // clang-format off
    const std::vector<std::vector<std::string>> runs = {
        {"status", "--influx"},
        {"read", "--influx", "14", "19", "306"},
        {"dump", "--influx"},
        {"log", "--influx", "--count", "2", "--interval", "0.05", "14", "19"},
    };
    // clang-format on
    for (const std::vector<std::string> &args : runs) {
        const Result r = quentar(args[0], {args.begin() + 1, args.end()});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto points = lines(r.out);
        // log writes one line per sample, here two; the other commands put their values into a
        // single line.
        ASSERT_EQ(points.size(), args[0] == "log" ? 2u : 1u) << r.out;
        for (const std::string &line : points) {
            Point p;
            ASSERT_TRUE(parse_line(line, p)) << line;
            EXPECT_EQ(p.measurement, "quentar");
            EXPECT_EQ(p.tags.at("host"), "127.0.0.1");
            EXPECT_EQ(p.tags.at("port"), std::to_string(sim.port()));
            // std::get throws when the field holds another type, so this also demands the integer
            // form "1i" and not "1".
            EXPECT_EQ(std::get<long long>(p.fields.at("up")), 1);
            EXPECT_EQ(std::get<double>(p.fields.at("battery_voltage")), 27.2) << line;
            EXPECT_EQ(std::get<std::string>(p.fields.at("charge_stage")), "float") << line;
            // The limit is 60 seconds in nanoseconds. It also catches a stamp in another unit, or
            // none at all, since p.time would then be far from now.
            EXPECT_LT(std::llabs(p.time - now), 60'000'000'000LL) << line;
            if (args[0] == "read") {
                EXPECT_EQ(std::get<std::string>(p.fields.at("ip_address")), "192.168.1.50");
            }
            if (args[0] == "dump") {
                // Here the energy keeps its displayed unit, unlike the Prometheus output, which
                // gives joules.
                EXPECT_EQ(std::get<double>(p.fields.at("energy_lifetime")), 65636);
            }
        }
    }
    const Result down = run({"status", "--host", "127.0.0.1", "--port",
                             std::to_string(qtest::refused_port()), "--influx"});
    EXPECT_EQ(down.status, 1);
    Point p;
    ASSERT_TRUE(parse_line(lines(down.out).at(0), p)) << down.out;
    EXPECT_EQ(std::get<long long>(p.fields.at("up")), 0);
    // A point for an unreachable controller must not carry a made-up reading.
    EXPECT_EQ(p.fields.count("battery_voltage"), 0u);
}

std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened gives an empty list. The names come in whatever order
    // readdir returns them.
    for (dirent *e = d != nullptr ? readdir(d) : nullptr; e != nullptr; e = readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    if (d != nullptr)
        closedir(d);
    return names;
}

// The README's recipe: a timer runs `quentar status --textfile FILE`. With
// the controller gone the file still changes: quentar_up 0, no old values.
TEST_F(Consumers, TextfileSaysTheControllerIsDownAndKeepsNoStaleValues)
{
    // A directory of its own lets the test list it later and see just what the tool left there.
    const std::string dir = ::testing::TempDir() + "quentar-textfile-" + std::to_string(getpid());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << std::strerror(errno);
    const std::string file = dir + "/quentar.prom";
    // Reads the file afresh on each call. A missing file gives an empty text, and the at() calls
    // below then throw.
    auto contents = [&] {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const Result up = quentar("status", {"--textfile", file});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "");
    EXPECT_EQ(parse_prometheus(contents()).at("quentar_up"), 1);
    EXPECT_EQ(parse_prometheus(contents()).at("quentar_battery_voltage_volts"), 27.2);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "the node exporter must be able to read it";

    // The file still holds the values of the good run at this point, so the next run has something
    // stale to replace.
    sim.stop();
    const Result down = quentar("status", {"--textfile", file});
    EXPECT_EQ(down.status, 1);
    const std::string text = contents();
    expect_promtool_accepts(text);
    const auto series = parse_prometheus(text);
    EXPECT_EQ(series.at("quentar_up"), 0);
    EXPECT_EQ(series.count("quentar_battery_voltage_volts"), 0u) << text;
    EXPECT_EQ(files_in(dir), std::vector<std::string>{"quentar.prom"}) << "a temporary file stayed";

    // The parent directory does not exist, so the tool has to report the failure and exit with 1.
    const Result nowhere = quentar("status", {"--textfile", dir + "/missing/quentar.prom"});
    EXPECT_EQ(nowhere.status, 1);
    EXPECT_NE(nowhere.err.find("cannot create a file beside"), std::string::npos) << nowhere.err;
    unlink(file.c_str());
    // rmdir removes the directory only when it is empty, so the file has to go first.
    rmdir(dir.c_str());
}

}  // namespace
}  // namespace tooltest

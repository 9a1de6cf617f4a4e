// quentard's [influx] section against Debian's InfluxDB server: points
// written and counted back with a query; the server stopped and started
// again gives every sweep exactly once; a backlog too small for the
// outage loses its oldest sweeps and nothing else; wrong settings refused.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "influxd.h"
#include "service_child.h"

namespace {

using namespace std::chrono_literals;
using svctest::Daemon;
using svctest::eventually;

constexpr char kSweeps[] = "SELECT sweeps FROM quentar WHERE instance = 't'";

class Influx : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.ok());
        ASSERT_TRUE(server.start()) << server.log();
        password_file = dir.write("influx-password", server.password + "\n");
        chmod(password_file.c_str(), 0600);
    }

    std::vector<std::string> args(std::vector<std::string> extra = {},
                                  const std::string &history = {}) const
    {
        std::vector<std::string> a = {
            "--controller-host",  "127.0.0.1",
            "--controller-port",  std::to_string(sim.port()),
            "--controller-name",  "t",
            "--poll-interval",    "0.2",
            "--influx-url",       server.url(),
            "--influx-database",  server.database,
            "--influx-username",  server.user,
            "--influx-retry-min", "0.1",
            "--influx-retry-max", "0.4",
            "--history-path",     history.empty() ? dir.path() + "/history.db" : history,
            "--history-enabled",  "true"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }

    std::vector<long long> sweeps() const
    {
        std::vector<long long> v;
        for (const double s : server.column(kSweeps))
            v.push_back(static_cast<long long>(s));
        std::sort(v.begin(), v.end());
        return v;
    }

    // Waits (bounded) until the server holds at least `count` sweeps.
    bool holds(std::size_t count, std::chrono::milliseconds limit = 10s) const
    {
        return eventually([&] { return sweeps().size() >= count; }, limit);
    }

    svctest::TempDir dir;
    influxtest::Server server{dir};
    svctest::SimProcess sim;
    std::string password_file;
};

// 1, 2, ... n, each once.
::testing::AssertionResult each_once(const std::vector<long long> &sorted)
{
    for (std::size_t i = 0; i < sorted.size(); ++i)
        if (sorted[i] != static_cast<long long>(i) + 1)
            return ::testing::AssertionFailure()
                   << "sweep " << i + 1 << " is " << sorted[i] << " (of " << sorted.size() << ")";
    return ::testing::AssertionSuccess();
}

// One of the writer's figures in /metrics (NaN when absent).
double influx_metric(const Daemon &d, const char *name)
{
    return svctest::metric(svctest::get(d.port(), "/metrics").body,
                           std::string(name) + "{instance=\"t\"}");
}

bool logged(const Daemon &d, const std::string &text, std::chrono::milliseconds limit = 5s)
{
    return eventually([&] { return d.log().find(text) != std::string::npos; }, limit);
}

TEST_F(Influx, WritesEachSweepThatAQueryCountsBack)
{
    Daemon service(args({"--influx-password-file", password_file}));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(holds(5)) << service.log() << server.log();

    const nlohmann::json last =
        server.query("SELECT battery_voltage, charge_stage, up, pv_voltage FROM quentar "
                     "WHERE instance = 't' ORDER BY time DESC LIMIT 1");
    const auto row = last["results"][0]["series"][0]["values"][0];
    ASSERT_EQ(row.size(), 5u) << last.dump();
    EXPECT_EQ(row[1], 27.2) << last.dump();  // the simulator's battery, in volts
    EXPECT_EQ(row[2], "float") << last.dump();
    EXPECT_EQ(row[3], 1) << last.dump();
    EXPECT_TRUE(row[4].is_number()) << last.dump();
    // The points carry the time they were read, not some time long ago:
    // none is older than a minute (asked as one count, since points keep
    // arriving between two queries).
    const auto old = server.column("SELECT count(up) FROM quentar WHERE time < now() - 1m");
    EXPECT_TRUE(old.empty() || old == std::vector<double>{0}) << old.size();
    EXPECT_EQ(server.column("SELECT count(up) FROM quentar WHERE time > now() - 1m").size(), 1u);
    // /metrics counts what the server took.
    EXPECT_TRUE(eventually(
        [&] { return influx_metric(service, "quentar_influx_sent_points_total") >= 5; }, 10s));
    EXPECT_EQ(influx_metric(service, "quentar_influx_ok"), 1);
    EXPECT_EQ(influx_metric(service, "quentar_influx_failed_writes_total"), 0);
    EXPECT_EQ(svctest::get(service.port(), "/metrics").body.find("quentar_influx_last_error_info"),
              std::string::npos);

    EXPECT_EQ(service.terminate(), 0) << service.log();
    const std::vector<long long> written = sweeps();
    EXPECT_TRUE(each_once(written));
    EXPECT_EQ(server.points_taken(), static_cast<long long>(written.size()))
        << "points sent more than once";
}

TEST_F(Influx, AServerAwayAndBackGetsEverySweepExactlyOnce)
{
    // The token from a systemd credential this time.
    dir.write("influx-token", server.password + "\n");
    chmod((dir.path() + "/influx-token").c_str(), 0600);
    Daemon service(args({"--influx-password-credential", "influx-token"}),
                   {"CREDENTIALS_DIRECTORY=" + dir.path()});
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(holds(3)) << service.log() << server.log();

    // Counted with the service held still, so that no write is under way
    // while the server stops.
    kill(service.pid(), SIGSTOP);
    std::this_thread::sleep_for(300ms);
    const long long taken_before = server.points_taken();
    server.stop();
    kill(service.pid(), SIGCONT);
    ASSERT_TRUE(logged(service, "influx: write to")) << service.log();
    std::this_thread::sleep_for(3s);  // some fifteen sweeps while it is away
    const double made = svctest::metric(svctest::get(service.port(), "/metrics").body,
                                        "quentar_sweeps_total{instance=\"t\"}");
    // /metrics shows the outage: the writes failing, the points waiting.
    EXPECT_EQ(influx_metric(service, "quentar_influx_ok"), 0);
    EXPECT_GE(influx_metric(service, "quentar_influx_failed_writes_total"), 1);
    EXPECT_GE(influx_metric(service, "quentar_influx_backlog_points"), 5);
    EXPECT_NE(svctest::get(service.port(), "/metrics").body.find("quentar_influx_last_error_info"),
              std::string::npos);
    // Back with room for a few points a request: catching up meets its 413
    // and goes on in smaller batches.
    server.limit_body(6000);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(logged(service, "influx: writing again")) << service.log();
    ASSERT_TRUE(holds(static_cast<std::size_t>(made) + 2)) << service.log();
    EXPECT_NE(service.log().find("as too large; sending"), std::string::npos) << service.log();
    EXPECT_TRUE(eventually(
        [&] {
            return influx_metric(service, "quentar_influx_ok") == 1 &&
                   influx_metric(service, "quentar_influx_backlog_points") <= 1;
        },
        10s));
    EXPECT_EQ(influx_metric(service, "quentar_influx_dropped_points_total"), 0);

    EXPECT_EQ(service.terminate(), 0) << service.log();
    const std::vector<long long> written = sweeps();
    EXPECT_TRUE(each_once(written)) << service.log();
    EXPECT_GE(written.size(), static_cast<std::size_t>(made));
    EXPECT_EQ(taken_before + server.points_taken(), static_cast<long long>(written.size()))
        << "points sent more than once";
}

TEST_F(Influx, ABacklogTooSmallForTheOutageLosesItsOldestSweepsOnly)
{
    // Four seconds of sweeps: twenty points, in memory (no history file).
    // Sweeps that come while a write is under way wait within the same
    // bound, so it is kept longer than a write to a loaded server takes.
    Daemon service(args({"--influx-password-file", password_file, "--influx-backlog", "4",
                         "--history-enabled", "false"}));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(holds(3)) << service.log() << server.log();
    server.stop();
    ASSERT_TRUE(logged(service, "influx: the backlog is full (20 sweeps)", 10s)) << service.log();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(logged(service, "sweeps dropped")) << service.log();
    EXPECT_EQ(service.terminate(), 0) << service.log();

    // One gap, where the outage began; after it the backlog's twenty and
    // every sweep since, each once.
    const std::vector<long long> written = sweeps();
    ASSERT_FALSE(written.empty());
    std::size_t gaps = 0;
    std::size_t after = 0;
    for (std::size_t i = 1; i < written.size(); ++i) {
        ASSERT_NE(written[i], written[i - 1]) << "sweep " << written[i] << " twice";
        if (written[i] != written[i - 1] + 1) {
            ++gaps;
            after = written.size() - i;
        }
    }
    EXPECT_EQ(written.front(), 1);
    EXPECT_EQ(gaps, 1u) << service.log();
    EXPECT_GE(after, 20u);
}

TEST_F(Influx, AWrongPasswordIsToldOnceAndItsPointsWait)
{
    const std::string wrong = dir.write("wrong-password", "not-the-Password-3\n");
    chmod(wrong.c_str(), 0600);
    Daemon service(args({"--influx-password-file", wrong}));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(logged(service, "HTTP 401")) << service.log();
    std::this_thread::sleep_for(1s);  // several tries more
    const std::string log = service.log();
    EXPECT_EQ(log.find("HTTP 401"), log.rfind("HTTP 401")) << "told more than once:\n" << log;
    EXPECT_EQ(log.find("not-the-Password"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << "401 is no reason to drop: " << log;
    EXPECT_TRUE(sweeps().empty());
    // /metrics says why, without the password, and drops nothing.
    const std::string metrics = svctest::get(service.port(), "/metrics").body;
    EXPECT_NE(metrics.find("quentar_influx_last_error_info{instance=\"t\",error=\"HTTP 401"),
              std::string::npos)
        << metrics;
    EXPECT_EQ(metrics.find("not-the-Password"), std::string::npos);
    EXPECT_EQ(influx_metric(service, "quentar_influx_dropped_points_total"), 0);
    EXPECT_GE(influx_metric(service, "quentar_influx_backlog_points"), 1);
}

TEST_F(Influx, PointsTheServerRefusesAreDroppedAndTheRestGoOn)
{
    // battery_voltage made a string in this database: every point of the
    // service conflicts with it and is refused (400) for good.
    ASSERT_TRUE(server.write("quentar,instance=other battery_voltage=\"high\"\n"));
    Daemon service(args({"--influx-password-file", password_file}));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(logged(service, "influx: the server refused")) << service.log();
    std::this_thread::sleep_for(1s);
    const std::string log = service.log();
    EXPECT_EQ(log.find("the server refused"), log.rfind("the server refused")) << log;
    EXPECT_EQ(log.find("write to"), std::string::npos) << "refused points retried: " << log;
    EXPECT_GE(influx_metric(service, "quentar_influx_dropped_points_total"), 1);
    EXPECT_EQ(influx_metric(service, "quentar_influx_ok"), 0);
    EXPECT_EQ(service.terminate(), 0) << service.log();
    EXPECT_EQ(service.log().find("not written when stopping"), std::string::npos)
        << "refused points kept: " << service.log();
    EXPECT_TRUE(sweeps().empty());
}

// The sweeps of each run of the service (its sweep count starts again at 1),
// in the order the server holds them.
std::vector<std::vector<long long>> runs(const influxtest::Server &server)
{
    std::vector<std::vector<long long>> out;
    for (const double s : server.column(std::string(kSweeps) + " ORDER BY time")) {
        if (out.empty() || s == 1)
            out.emplace_back();
        out.back().push_back(static_cast<long long>(s));
    }
    return out;
}

TEST_F(Influx, TheBacklogInTheHistoryFileOutlivesARestartOfTheService)
{
    auto first = std::make_unique<Daemon>(args({"--influx-password-file", password_file}));
    ASSERT_TRUE(first->ok()) << first->log();
    ASSERT_TRUE(holds(3)) << first->log() << server.log();
    server.stop();
    ASSERT_TRUE(logged(*first, "influx: write to")) << first->log();
    std::this_thread::sleep_for(1s);
    const double made = svctest::metric(svctest::get(first->port(), "/metrics").body,
                                        "quentar_sweeps_total{instance=\"t\"}");
    EXPECT_EQ(first->terminate(), 0) << first->log();
    EXPECT_NE(first->log().find("not written when stopping"), std::string::npos) << first->log();

    Daemon second(args({"--influx-password-file", password_file}));
    ASSERT_TRUE(second.ok()) << second.log();
    ASSERT_TRUE(logged(second, "from before the start wait in the history file"))
        << first->log() << second.log();
    ASSERT_TRUE(logged(second, "influx: write to")) << second.log();
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(logged(second, "influx: writing again")) << second.log();
    ASSERT_TRUE(
        eventually([&] { return runs(server).size() == 2 && runs(server)[1].size() >= 3; }, 10s))
        << second.log();
    EXPECT_EQ(second.terminate(), 0) << second.log();

    const auto both = runs(server);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_TRUE(each_once(both[0]));
    EXPECT_GE(both[0].size(), static_cast<std::size_t>(made)) << "sweeps of the outage lost";
    EXPECT_TRUE(each_once(both[1]));
}

TEST_F(Influx, ABacklogFileOnAFullDiskGivesWayToOneInMemory)
{
    // A file system of a megabyte of its own for the history (root only).
    const std::string folder = dir.path() + "/fs";
    std::filesystem::create_directory(folder);
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
    struct Unmount {
        std::string folder;
        ~Unmount() { umount2(folder.c_str(), MNT_DETACH); }
    } unmount{folder};

    Daemon service(args({"--influx-password-file", password_file}, folder + "/history.db"));
    ASSERT_TRUE(service.ok()) << service.log();
    ASSERT_TRUE(holds(3)) << service.log() << server.log();
    server.stop();
    ASSERT_TRUE(logged(service, "influx: write to")) << service.log();
    // The disk fills while the points wait in the file.
    {
        std::ofstream filler(folder + "/filler", std::ios::binary);
        const std::string block(std::size_t{16} * 1024, 'x');
        for (int i = 0; i < 64 && filler; ++i)
            filler.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    ASSERT_TRUE(logged(service, "cannot keep the backlog; it is held in memory", 20s))
        << service.log();
    std::this_thread::sleep_for(1s);  // some sweeps into the memory's backlog
    const double made = svctest::metric(svctest::get(service.port(), "/metrics").body,
                                        "quentar_sweeps_total{instance=\"t\"}");
    ASSERT_TRUE(server.start()) << server.log();
    ASSERT_TRUE(logged(service, "influx: writing again")) << service.log();
    // Every sweep since the disk was full arrives, and none twice; those the
    // file holds wait there for the next start.
    ASSERT_TRUE(eventually(
        [&] {
            const auto w = sweeps();
            return !w.empty() && w.back() >= static_cast<long long>(made);
        },
        10s))
        << service.log();
    std::filesystem::remove(folder + "/filler");
    EXPECT_EQ(service.terminate(), 0) << service.log();
    const std::vector<long long> written = sweeps();
    for (std::size_t i = 1; i < written.size(); ++i)
        ASSERT_NE(written[i], written[i - 1]) << "sweep " << written[i] << " twice";
    std::size_t gaps = 0;
    for (std::size_t i = 1; i < written.size(); ++i)
        gaps += written[i] != written[i - 1] + 1 ? 1 : 0;
    EXPECT_LE(gaps, 1u) << "only the file's points may be missing";
}

TEST(InfluxSettings, RefusesUrlsThatCannotWorkOrHoldASecret)
{
    struct Case {
        std::vector<std::string> flags;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"--influx-url", "ftp://127.0.0.1:8086"},                              "must start with http:// or https://"},
        {{"--influx-url", "http://admin:secret@127.0.0.1:8086"},
         "must not hold a user or password"                                                                          },
        {{"--influx-url", "http://127.0.0.1:8086/?db=x"},                       "must not hold a query"              },
        {{"--influx-url", "https:///write"},                                    "names no host"                      },
        {{"--influx-retry-min", "5", "--influx-retry-max", "1"},                "influx.retry_max"                   },
        {{"--influx-password-file", "/x", "--influx-password-credential", "y"}, "give one of them"                   },
        {{"--influx-backlog", "0"},                                             "influx.backlog"                     },
    };
    const svctest::TempDir dir;
    const std::string file = dir.write("garage.toml", "[controller]\nhost = \"127.0.0.1\"\n");
    for (const Case &c : cases) {
        std::vector<std::string> a = {"--check-config", file};
        a.insert(a.end(), c.flags.begin(), c.flags.end());
        const svctest::Result r = svctest::run(a);
        EXPECT_EQ(r.status, 2) << c.flags[1] << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
        EXPECT_EQ(r.err.find("secret"), std::string::npos) << "the password is shown: " << r.err;
    }
}

}  // namespace

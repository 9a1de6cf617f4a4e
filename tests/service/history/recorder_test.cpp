// quentard with its history on, as a child process against the simulator's
// compressed days (a day in seconds, its counters reset at dawn): killed
// mid-write in a loop, restarted mid-day and across the reset, on a disk
// that fills, a read-only one, and with a damaged or newer file.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "history/packed.h"
#include "quentar_sim.h"
#include "service_child.h"
#include "solar_day.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svctest::Daemon;
using svctest::eventually;
using svctest::get;
using svctest::metric;

constexpr double kDayKwh = 4.0;

// Runs `sql` on the file and gives the first column of each row as text.
std::vector<std::string> query(const std::string &path, const char *sql)
{
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK)
            while (sqlite3_step(s) == SQLITE_ROW) {
                const auto *t = sqlite3_column_text(s, 0);
                out.emplace_back(t ? reinterpret_cast<const char *>(t) : "");
            }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return out;
}

// Every raw value the file holds of `key`, unpacked from the sweeps' rows.
std::vector<double> raw_values(const std::string &path, const char *key)
{
    std::vector<double> out;
    sqlite3 *db = nullptr;
    sqlite3_stmt *s = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db,
                           "SELECT raw.v, series.id FROM raw, series WHERE series.key = ?1 "
                           "ORDER BY raw.t",
                           -1, &s, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(s, 1, key, -1, SQLITE_STATIC);
        while (sqlite3_step(s) == SQLITE_ROW) {
            const auto *blob = static_cast<const char *>(sqlite3_column_blob(s, 0));
            const int64_t id = sqlite3_column_int64(s, 1);
            qd::history::unpack_values(
                std::string_view(blob, static_cast<std::size_t>(sqlite3_column_bytes(s, 0))),
                [&](int64_t series, double v) {
                    if (series == id)
                        out.push_back(v);
                });
        }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
}

// A simulated controller whose day lasts `day`, and quentard recording it.
class Recorded : public ::testing::Test {
  protected:
    void start_sim(std::chrono::milliseconds day, double start_phase)
    {
        qsim::Options options = qtest::sim_options();
        qsim::SolarDay sun;
        sun.length = day;
        sun.start_phase = start_phase;
        sun.day_kwh = kDayKwh;
        options.live_registers = qsim::solar_live(sun);
        day_shape = sun;
        sim_made = std::chrono::steady_clock::now();  // no later than the simulator's own time 0
        sim = std::make_unique<qsim::Simulator>(options);
        ASSERT_TRUE(sim->start());
    }

    std::unique_ptr<Daemon> start_service(const std::string &path, double interval = 0.1,
                                          const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args{"--controller-host",
                                      "127.0.0.1",
                                      "--controller-port",
                                      std::to_string(sim->port()),
                                      "--controller-name",
                                      "bench",
                                      "--poll-interval",
                                      std::to_string(interval),
                                      "--poll-blocks",
                                      "identity,status",
                                      "--controller-reconnect-min",
                                      "0.1",
                                      "--controller-reconnect-max",
                                      "0.4",
                                      "--history-enabled",
                                      "true",
                                      "--history-path",
                                      path};
        args.insert(args.end(), more.begin(), more.end());
        auto d = std::make_unique<Daemon>(args);
        EXPECT_TRUE(d->ok()) << d->log();
        return d;
    }

    static double history_ok(const Daemon &d)
    {
        return metric(get(d.port(), "/metrics").body, "quentar_history_ok{instance=\"bench\"}");
    }

    static nlohmann::json status(const Daemon &d)
    {
        return nlohmann::json::parse(get(d.port(), "/api/v1/status").body, nullptr, false);
    }

    static nlohmann::json days(const Daemon &d)
    {
        // Until the file is open the answer is a 503 with a line of text.
        auto j = nlohmann::json::parse(get(d.port(), "/api/v1/days").body, nullptr, false);
        if (!j.is_object() || !j.contains("days"))
            j = {
                {"days", nlohmann::json::array()}
            };
        return j;
    }

    qtest::TempDir dir;
    std::unique_ptr<qsim::Simulator> sim;
    qsim::SolarDay day_shape;
    std::chrono::steady_clock::time_point sim_made;
};

TEST_F(Recorded, KilledMidWriteTheFileStaysSoundAndHoldsTheControllersValues)
{
    start_sim(2000ms, 0.3);
    const std::string path = dir.file("history.db");
    std::mt19937 random(25);
    std::uniform_int_distribution<int> after_ms(300, 1300);
    std::size_t rows_before = 0;
    for (int round = 0; round < 7; ++round) {
        SCOPED_TRACE(round);
        {
            auto service = start_service(path);
            ASSERT_TRUE(eventually([&] { return history_ok(*service) == 1; }, 5s))
                << service->log();
            std::this_thread::sleep_for(std::chrono::milliseconds(after_ms(random)));
            kill(service->pid(), SIGKILL);  // the destructor reaps it
        }
        EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
        const auto rows = query(path, "SELECT count(*) FROM raw");
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_GT(std::stoul(rows[0]), rows_before);  // each run added sweeps
        rows_before = std::stoul(rows[0]);
    }
    // Every kept energy_today is the simulator's: tenths of a kWh within the day's yield.
    const std::vector<double> kept = raw_values(path, "energy_today");
    EXPECT_GE(kept.size(), rows_before);
    for (const double kwh : kept) {
        ASSERT_GE(kwh, 0);
        ASSERT_LE(kwh, kDayKwh);
        ASSERT_NEAR(kwh * 10, std::round(kwh * 10), 1e-6);
    }
    // The days that closed after a whole day yielded the day's 4 kWh, once:
    // not less for the kills, never twice as much for the restarts.
    const auto energies = query(path, "SELECT energy_kwh FROM days WHERE open = 0 ORDER BY start");
    ASSERT_GE(energies.size(), 2U);  // 7 rounds of about a second, 2 s days
    for (std::size_t i = 1; i < energies.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(std::stod(energies[i]), kDayKwh, 1.0);
    }
}

TEST_F(Recorded, SweepsGatheredForOneTransactionAreAllWrittenByAStop)
{
    start_sim(2000ms, 0.3);
    const std::string path = dir.file("history.db");
    auto service = start_service(path, 0.1, {"--history-commit-every", "1"});
    auto raw_rows = [&] {
        const auto n = query(path, "SELECT count(*) FROM raw");
        return n.empty() ? 0UL : std::stoul(n[0]);
    };
    // The first second's sweeps arrive together, a second or so after the start.
    ASSERT_TRUE(eventually([&] { return raw_rows() > 0; }, 15s)) << service->log();
    // Then a moment when several sweeps are gathered and not yet written.
    auto sweeps = [&] {
        return metric(get(service->port(), "/metrics").body,
                      "quentar_sweeps_total{instance=\"bench\"}");
    };
    double seen = 0;
    ASSERT_TRUE(eventually(
        [&] {
            seen = sweeps();
            return seen >= static_cast<double>(raw_rows()) + 5;
        },
        15s));
    ASSERT_EQ(service->terminate(), 0);
    // What was gathered when it stopped was written, not dropped.
    EXPECT_GE(static_cast<double>(raw_rows()), seen - 1);  // a sweep may have had no values
    EXPECT_EQ(query(path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(Recorded, RestartedMidDayTheDayGoesOnAndAcrossTheResetItCloses)
{
    // A 10 s day: 6 s of daylight, then 4 s of night; started at 0.1 (morning).
    start_sim(10'000ms, 0.1);
    const std::string path = dir.file("history.db");
    auto service = start_service(path);
    ASSERT_TRUE(eventually([&] { return days(*service)["days"].size() == 1; }, 5s))
        << service->log();
    const double start = days(*service)["days"][0]["start"];
    std::this_thread::sleep_for(1500ms);
    ASSERT_EQ(service->terminate(), 0);

    // Mid-day: the same row resumes.
    service = start_service(path);
    std::this_thread::sleep_for(1000ms);
    auto rows = days(*service)["days"];
    ASSERT_EQ(rows.size(), 1U) << rows.dump();
    EXPECT_EQ(rows[0]["start"], start);
    EXPECT_TRUE(rows[0]["open"]);
    ASSERT_EQ(service->terminate(), 0);

    // Away from mid-afternoon until after the next dawn (at 9 s of the
    // simulator's time): the lifetime counters give the rest of the day.
    std::this_thread::sleep_for(7000ms);
    service = start_service(path);
    ASSERT_TRUE(eventually([&] { return days(*service)["days"].size() == 2; }, 5s))
        << days(*service).dump();
    rows = days(*service)["days"];
    EXPECT_FALSE(rows[0]["open"]);
    EXPECT_EQ(rows[0]["start"], start);
    // Whole kWh on the lifetime counter: the day's 4 kWh within one.
    EXPECT_NEAR(rows[0]["energy_kwh"].get<double>(), kDayKwh, 1.0) << rows.dump();
    EXPECT_TRUE(rows[1]["open"]);
    // The new day counts from its dawn, as the controller does: at most what
    // the controller's today counter holds now (a tenth for its rounding).
    const double today =
        qsim::solar_state(day_shape, std::chrono::steady_clock::now() - sim_made).kwh_today;
    EXPECT_LE(rows[1]["energy_kwh"].get<double>(), today + 0.1) << rows.dump();
    ASSERT_EQ(service->terminate(), 0);
}

// A file system of its own for the file (root only; skipped elsewhere).
class Mounted : public Recorded {
  protected:
    void SetUp() override
    {
        folder = dir.file("fs");
        fs::create_directory(folder);
        if (mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno)
                         << "): the full and read-only disks need root";
        mounted = true;
    }
    void TearDown() override
    {
        if (mounted)
            umount2(folder.c_str(), MNT_DETACH);
    }
    std::string folder;
    bool mounted = false;
};

TEST_F(Mounted, ADiskThatFillsStopsOnlyTheHistoryUntilThereIsRoomAgain)
{
    start_sim(3000ms, 0.3);
    // Most of the megabyte taken by something else.
    const std::string filler = folder + "/filler";
    {
        std::ofstream f(filler, std::ios::binary);
        const std::string block(std::size_t{64} * 1024, 'x');
        for (int i = 0; i < 13; ++i)
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    auto service = start_service(folder + "/history.db");
    // Until the history says the disk is full: before its first sweep is
    // stored it is not ok either, which a slow start (an emulated processor)
    // shows long enough to be seen.
    const auto full = [&] {
        const auto s = status(*service);
        return s.is_object() && s.contains("history") &&
               s["history"].value("reason", std::string()).find("full") != std::string::npos;
    };
    ASSERT_TRUE(eventually(full, 20s)) << service->log();
    EXPECT_EQ(history_ok(*service), 0);
    const auto s = status(*service);
    EXPECT_TRUE(s["up"]) << s.dump();  // live values go on
    EXPECT_NE(s["history"]["reason"].get<std::string>().find("full"), std::string::npos)
        << s.dump();
    EXPECT_NE(service->log().find("history off:"), std::string::npos) << service->log();
    fs::remove(filler);
    EXPECT_TRUE(eventually([&] { return history_ok(*service) == 1; }, 10s)) << service->log();
    ASSERT_EQ(service->terminate(), 0);
    EXPECT_EQ(query(folder + "/history.db", "PRAGMA integrity_check"),
              std::vector<std::string>{"ok"});
}

TEST_F(Mounted, AReadOnlyDiskStopsOnlyTheHistory)
{
    start_sim(3000ms, 0.3);
    const std::string path = folder + "/history.db";
    {
        auto service = start_service(path);
        ASSERT_TRUE(eventually([&] { return history_ok(*service) == 1; }, 5s)) << service->log();
        ASSERT_EQ(service->terminate(), 0);
    }
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0)
        << std::strerror(errno);
    auto service = start_service(path);
    ASSERT_TRUE(eventually([&] { return status(*service)["up"] == true; }, 5s));
    EXPECT_EQ(history_ok(*service), 0);
    const auto s = status(*service);
    EXPECT_NE(s["history"]["reason"].get<std::string>().find("read-only"), std::string::npos)
        << s.dump();
    EXPECT_EQ(get(service->port(), "/api/v1/history?from=-60").status, 503);
    ASSERT_EQ(service->terminate(), 0);
}

TEST_F(Recorded, ADamagedFileIsMovedAsideAndANewerOneLeftAlone)
{
    start_sim(3000ms, 0.3);
    struct Case {
        const char *what;
        void (*spoil)(const std::string &path);
        double ok;
        const char *says;  // in the log
    };
    const Case cases[] = {
        {"garbage",        [](const std::string &p) { std::ofstream(p) << std::string(10000, '\x5a'); }, 1,
         "was damaged; moved it to"                                                                                                     },
        {"a newer schema",
         [](const std::string &p) {
             sqlite3 *db = nullptr;
             sqlite3_open(p.c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },                                                                                              0, "newer than this quentard's"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(std::string(c.what) + ".db");
        c.spoil(path);
        const auto size = fs::file_size(path);
        auto service = start_service(path);
        ASSERT_TRUE(eventually([&] { return status(*service)["up"] == true; }, 5s));
        EXPECT_TRUE(eventually([&] { return history_ok(*service) == c.ok; }, 5s));
        EXPECT_NE(service->log().find(c.says), std::string::npos) << service->log();
        ASSERT_EQ(service->terminate(), 0);
        std::size_t aside = 0;
        for (const auto &e : fs::directory_iterator(dir.path()))
            if (e.path().filename().string().rfind(std::string(c.what) + ".db.corrupt-", 0) == 0 &&
                e.path().extension() != ".db-wal") {
                ++aside;
                EXPECT_EQ(fs::file_size(e.path()), size);  // never deleted, never changed
            }
        EXPECT_EQ(aside, c.ok == 1 ? 1U : 0U);
    }
}

}  // namespace

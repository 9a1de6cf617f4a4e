// The history's figures: the file a year makes at the default settings, the
// answers the page and the API ask of it, and what recording costs quentard
// (CPU per sweep and resident memory, history on against off).
//
//   history_bench [--quick] [--writes-only] [--ten-years] [--year-file PATH]
//                 [--quentard PATH]
// --quick makes three days instead of a year and runs the service briefly
// (CI keeps it working; its timings mean nothing there); --writes-only
// measures only the cost of a sweep's write; --ten-years only makes the
// file of ten years at the default settings and tells its size;
// --year-file only makes the year's file, at PATH (for page_year_bench.py).
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "demo.h"
#include "history/database.h"
#include "http/history_api.h"
#include "quentar_sim.h"
#include "solar_day.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The median of `runs` timings of `f`, in milliseconds.
template <typename F> double median_ms(int runs, F f)
{
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        const auto a = Clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

double thread_cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// The CPU time of one sweep's write as the recorder makes it (25 values and
// the open day), in the steady state (after the WAL's first round): one
// transaction per sweep, back to back (caches warm) and paced at 0.1 s as
// quentard writes them (the kernel's paths cold again each time), and one
// transaction per `batch` sweeps; and of the sync alone: 8 KiB written in
// place and fdatasync'd, what each commit costs at the least.
double write_cost(const std::string &folder, bool quick, int batch, int pause_ms)
{
    qd::history::Database db;
    std::string reason;
    const std::string path =
        folder + "/writes-" + std::to_string(batch) + "-" + std::to_string(pause_ms) + ".db";
    if (!db.open(path, {}, reason)) {
        std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
        return -1;
    }
    const int warm = quick ? 50 : 1500;
    const int measured = quick ? 50 : pause_ms > 0 ? 300 : 3000;
    std::vector<qd::history::Record> records;
    std::optional<qd::history::OpenDay> day = qd::history::OpenDay{};
    day->row.open = true;
    int64_t t = now_ms() - int64_t{warm + measured} * 10'000;
    double cpu = 0;
    for (int i = 0; i < warm + measured; ++i, t += 10'000) {
        qd::history::Record r;
        r.time_ms = t;
        for (int k = 0; k < 25; ++k)
            r.values.push_back({"value_" + std::to_string(k), "V", k % 5 == 0,
                                12 + std::sin(static_cast<double>(i + k) / 50)});
        day->row.start_ms = t - t % 86'400'000;
        day->last_ms = t;
        day->energy_today = i * 0.01;
        const double a = thread_cpu_us();
        records.push_back(std::move(r));
        if (static_cast<int>(records.size()) >= batch) {
            if (!db.write(records, {}, day, reason)) {
                std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
                return -1;
            }
            records.clear();
        }
        if (i >= warm)
            cpu += thread_cpu_us() - a;
        if (pause_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return cpu / measured;
}

bool write_costs(const std::string &folder, bool quick)
{
    const double hot = write_cost(folder, quick, 1, 0);
    const double paced = write_cost(folder, quick, 1, quick ? 10 : 100);
    const double batched = write_cost(folder, quick, 600, 0);
    if (hot < 0 || paced < 0 || batched < 0)
        return false;
    const int measured = quick ? 50 : 3000;
    const int fd = ::open((folder + "/sync.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    std::vector<char> page(8192, 'x');
    for (int i = 0; i < 64; ++i)
        (void)!::write(fd, page.data(), page.size());
    fdatasync(fd);
    double sync = 0;
    for (int i = 0; i < measured; ++i) {
        const double a = thread_cpu_us();
        (void)!::pwrite(fd, page.data(), page.size(), static_cast<off_t>(i % 64) * 8192);
        fdatasync(fd);
        sync += thread_cpu_us() - a;
    }
    ::close(fd);
    std::printf("one sweep's write (25 values and the open day), CPU: %.1f us a transaction each, "
                "back to back; %.1f us paced at 0.1 s; %.1f us in transactions of 600 sweeps\n",
                hot, paced, batched);
    std::printf("8 KiB written in place and fdatasync'd alone, back to back: %.1f us CPU\n",
                sync / measured);
    return true;
}

// The file after ten years at the default settings: 48 h of raw sweeps, 90
// days of minutes, ten years of quarters and days. The last 90 days are
// made at the 10 s poll; the years before them at a sweep every 5 minutes,
// which gives the same quarters (three sweeps each, so mean, min and max
// apart as with ninety; the minutes made from them are past their keeping),
// a tenth of the time.
bool ten_years(const std::string &folder)
{
    const std::string path = folder + "/ten-years.db";
    qd::history::Database db;
    std::string reason;
    if (!db.open(path, {}, reason)) {
        std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
        return false;
    }
    const int64_t now = now_ms();
    constexpr int kRecentDays = 90;
    constexpr int kDays = 3653;
    const auto made = Clock::now();
    if (!qd::make_up_history(db, now - kRecentDays * 86'400'000LL, kDays - kRecentDays, 300'000,
                             reason) ||
        !qd::make_up_history(db, now, kRecentDays, 10'000, reason)) {
        std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
        return false;
    }
    const double make_s = std::chrono::duration<double>(Clock::now() - made).count();
    const int64_t used = db.used_bytes();
    db.close();
    const auto bytes = static_cast<double>(fs::file_size(path));
    std::printf("file after ten years at the defaults (made in %.0f s): %.1f MiB (%.0f bytes; "
                "%.1f MiB in use)\n",
                make_s, bytes / 1048576.0, bytes, static_cast<double>(used) / 1048576.0);
    sqlite3 *raw = nullptr;
    if (sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        for (const char *table : {"raw", "minutes", "quarters", "days"}) {
            const std::string sql = std::string("SELECT count(*) FROM ") + table;
            sqlite3_stmt *st = nullptr;
            if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
                sqlite3_step(st) == SQLITE_ROW)
                std::printf("  %s: %lld rows\n", table,
                            static_cast<long long>(sqlite3_column_int64(st, 0)));
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(raw);
    return true;
}

// The database as the HTTP answers see it.
class Source : public qd::HistorySource {
  public:
    explicit Source(qd::history::Database &db) : db_(db) {}
    qd::HistoryStatus status() const override { return {true, true, "", ""}; }
    bool history(const qd::HistoryRequest &q, qd::HistoryAnswer &a, std::string &e) const override
    {
        return db_.history(q, now_ms(), a, e);
    }
    bool days(int64_t from, int64_t to, std::vector<qd::DayRow> &rows,
              std::string &e) const override
    {
        return db_.days(from, to, rows, e);
    }
    std::unique_ptr<qd::Backlog> backlog(const std::string &, std::size_t) override
    {
        return nullptr;
    }

  private:
    qd::history::Database &db_;
};

qd::Request request(const std::string &query)
{
    qd::Request r;
    r.method = "GET";
    r.query = [query](const char *name) {
        const std::string key = std::string(name) + "=";
        std::size_t at = 0;
        while (at < query.size()) {
            const std::size_t end = std::min(query.find('&', at), query.size());
            if (query.compare(at, key.size(), key) == 0)
                return query.substr(at + key.size(), end - at - key.size());
            at = end + 1;
        }
        return std::string();
    };
    r.header = [](const char *) { return std::string(); };
    return r;
}

struct Run {
    double cpu_s = 0;  // user + system
    double sweeps = 0;
    long rss_kib = 0;
};

long field(const std::string &path, const char *name)
{
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(name, 0) == 0)
            return std::atol(line.c_str() + std::strlen(name));
    return 0;
}

double http_metric(int port, const char *name);

// quentard against the simulator for `seconds` at a 0.1 s poll interval.
Run run_service(const std::string &quentard, int sim_port, bool history, const std::string &db,
                int seconds)
{
    const std::string port_file = db + ".port";
    std::fflush(nullptr);  // the child must not print what this process has buffered
    const pid_t pid = fork();
    if (pid == 0) {
        std::freopen(port_file.c_str(), "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execl(quentard.c_str(), quentard.c_str(), "--controller-host", "127.0.0.1",
              "--controller-port", std::to_string(sim_port).c_str(), "--controller-name", "bench",
              "--poll-interval", "0.1", "--http-port", "0", "--history-enabled",
              history ? "true" : "false", "--history-path", db.c_str(), nullptr);
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Run r;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream rest(s.substr(s.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i)
        rest >> skip;
    long utime = 0;
    long stime = 0;
    rest >> utime >> stime;
    r.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    r.rss_kib = field("/proc/" + std::to_string(pid) + "/status", "VmRSS:");
    std::ifstream port_in(port_file);
    std::string banner;
    std::getline(port_in, banner);
    const auto colon = banner.rfind(':');
    if (colon != std::string::npos)
        r.sweeps = http_metric(std::atoi(banner.c_str() + colon + 1), "quentar_sweeps_total");
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return r;
}

double http_metric(int port, const char *name)
{
    const std::string cmd =
        "curl -s http://127.0.0.1:" + std::to_string(port) + "/metrics | grep '^" + name + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[512] = {};
    double v = 0;
    if (p && std::fgets(line, sizeof line, p)) {
        const char *space = std::strrchr(line, ' ');
        v = space ? std::atof(space + 1) : 0;
    }
    if (p)
        pclose(p);
    return v;
}

// quentard's CPU per sweep and resident memory, history off and on.
bool compare_service(const std::string &quentard, const std::string &folder, bool quick)
{
    qsim::Options options;
    options.lifetime = std::chrono::minutes(10);
    qsim::SolarDay sun;
    sun.length = std::chrono::seconds(60);
    options.live_registers = qsim::solar_live(sun);
    qsim::Simulator sim(options);
    if (!sim.start())
        return false;
    const char *given = std::getenv("HISTORY_BENCH_SECONDS");
    const int seconds = given ? std::atoi(given) : quick ? 3 : 60;
    const Run off =
        run_service(quentard, sim.port(), false, std::string(folder) + "/off.db", seconds);
    const Run on = run_service(quentard, sim.port(), true, std::string(folder) + "/on.db", seconds);
    const double off_us = off.sweeps > 0 ? off.cpu_s / off.sweeps * 1e6 : 0;
    const double on_us = on.sweeps > 0 ? on.cpu_s / on.sweeps * 1e6 : 0;
    std::printf("quentard CPU per sweep (0.1 s poll, %d s): history off %.0f us, on %.0f us, "
                "+%.1f %% (target 10 %%)\n",
                seconds, off_us, on_us, off_us > 0 ? (on_us / off_us - 1) * 100 : 0);
    std::printf("quentard resident memory: history off %ld KiB, on %ld KiB (+%ld KiB)\n",
                off.rss_kib, on.rss_kib, on.rss_kib - off.rss_kib);
    return true;
}

struct Choice {
    bool quick = false;
    bool writes_only = false;
    bool ten = false;
    std::string year_file;
    std::string quentard;
};

Choice choice_of(int argc, char **argv)
{
    Choice c;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--quick")
            c.quick = true;
        else if (a == "--writes-only")
            c.writes_only = true;
        else if (a == "--ten-years")
            c.ten = true;
        else if (a == "--year-file" && value)
            c.year_file = argv[++i];
        else if (a == "--quentard" && value)
            c.quentard = argv[++i];
    }
    return c;
}

}  // namespace

int main(int argc, char **argv)
{
    const Choice choice = choice_of(argc, argv);
    const bool quick = choice.quick;
    const bool writes_only = choice.writes_only;
    const bool ten = choice.ten;
    const std::string &year_file = choice.year_file;
    const std::string &quentard = choice.quentard;
    char folder[] = "/tmp/quentar-history-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    if (writes_only || ten) {
        const bool ok = ten ? ten_years(folder) : write_costs(folder, quick);
        fs::remove_all(folder);
        return ok ? 0 : 1;
    }
    const std::string path = year_file.empty() ? std::string(folder) + "/year.db" : year_file;
    const int days = quick ? 3 : 365;

    // ---- a simulated year at the default settings (a sweep every 10 s) ----
    qd::history::Database db;
    std::string reason;
    if (!db.open(path, {}, reason)) {
        std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
        return 1;
    }
    const auto made = Clock::now();
    if (!qd::make_up_history(db, now_ms(), days, 10'000, reason)) {
        std::fprintf(stderr, "history_bench: %s\n", reason.c_str());
        return 1;
    }
    const double make_s = std::chrono::duration<double>(Clock::now() - made).count();
    db.close();
    if (!year_file.empty()) {
        std::printf("%d days made into %s in %.0f s\n", days, path.c_str(), make_s);
        fs::remove_all(folder);
        return 0;
    }
    if (!db.open(path, {}, reason))
        return 1;
    const double mib = static_cast<double>(fs::file_size(path)) / (1024.0 * 1024.0);
    std::printf("file after %d days at a 10 s poll (made in %.0f s): %.1f MiB (%lld bytes)\n", days,
                make_s, mib, static_cast<long long>(fs::file_size(path)));

    // ---- the answers --------------------------------------------------------
    Source source(db);
    const int runs = quick ? 5 : 101;
    const auto now = std::chrono::system_clock::now();
    std::vector<qd::DayRow> rows;
    const double days_ms = median_ms(runs, [&] {
        rows.clear();
        std::string e;
        db.days(now_ms() - 366LL * 86'400'000, now_ms() + 1, rows, e);
    });
    std::printf("a year of daily rows (%zu rows): %.3f ms median (target 2 ms)\n", rows.size(),
                days_ms);
    std::size_t week_points = 0;
    const double week_ms = median_ms(runs, [&] {
        qd::HistoryAnswer a;
        std::string e;
        db.history({now_ms() - 7LL * 86'400'000, now_ms(), 60'000, {"battery_voltage"}}, now_ms(),
                   a, e);
        week_points = a.series.empty() ? 0 : a.series[0].points.size();
    });
    std::printf("a week at one-minute points (%zu points): %.2f ms median (target 20 ms)\n",
                week_points, week_ms);
    std::size_t body = 0;
    const double year_ms = median_ms(runs, [&] {
        // What the page's year view asks: the three charts and the days.
        const qd::Reply h = qd::history_reply(
            &source, request("from=-31536000&keys=battery_voltage,pv_voltage,output_power"), now);
        const qd::Reply d = qd::days_reply(&source, request("from=-34560000"), now);
        body = h.body.size() + d.body.size();
    });
    std::printf("the page's year view, both answers as JSON (%zu bytes): %.1f ms median (target "
                "200 ms)\n",
                body, year_ms);
    std::printf("SQLite's memory after the queries: %.2f MiB now, %.2f MiB at most\n",
                static_cast<double>(sqlite3_memory_used()) / 1048576.0,
                static_cast<double>(sqlite3_memory_highwater(0)) / 1048576.0);
    db.close();

    if (!write_costs(folder, quick))
        return 1;

    // ---- quentard recording, against not recording ------------------------
    if (!quentard.empty() && !compare_service(quentard, folder, quick))
        return 1;
    fs::remove_all(folder);
    return 0;
}

// watch and log: they run for days, until --count is reached or a signal
// (Ctrl-C, SIGTERM) stops them, and connect again when the controller stops
// answering. Every library call runs on the worker thread (stopping.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "commands.h"
#include "device.h"
#include "exporters.h"
#include "stopping.h"

namespace qtool {

namespace {

void check_timing(double interval, long count)
{
    // Written as a negated range so that a NaN, which fails both comparisons, is refused too. The
    // lower bound also keeps the schedule's step above zero; with a zero step the loop in
    // Schedule::wait() could not catch up with the clock.
    if (!(interval >= 0.05 && interval <= 86400))
        throw UsageError("bad interval: expected 0.05 to 86400 seconds");
    if (count < 0)
        throw UsageError("bad count: expected 0 (no end) or more");
}

// Fixed-rate schedule: the next run is one interval after the last one was
// due; runs that were missed are skipped, not caught up.
class Schedule {
  public:
    explicit Schedule(double interval)
        : step_(
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(interval))),
          next_(Clock::now())
    {
    }
    bool wait()
    {
        // Counts from the time the last run was due, so the time spent reading does not shift the
        // rhythm. With a 10 s step started at 0 and a first run that ends at 34, next_ goes 10,
        // 20, 30, 40 and the wait is 6 s; the runs due at 10, 20 and 30 are dropped.
        next_ += step_;
        const auto now = Clock::now();
        while (next_ < now)
            next_ += step_;
        return pause_for(std::chrono::duration<double>(next_ - now).count(), stop_requested());
    }

  private:
    using Clock = std::chrono::steady_clock;
    Clock::duration step_;
    Clock::time_point next_;
};

int block_number(const std::string &name)
{
    if (name == "info")
        return 1;
    if (name == "settings")
        return 3;
    if (name == "status")
        return 2;
    throw UsageError("bad block '" + printable(name) + "': expected status, info or settings");
}

// A whole refresh of the terminal: each line cleared to its end, then the
// rest of the screen.
void print_screen(const Device &device, int block, const std::string &when,
                  const std::vector<Reading> &items)
{
    char *text = nullptr;
    std::size_t size = 0;
    // The table is printed into memory first, so that the escape sequences can be worked in and
    // the refresh goes out as one string. text and size are read only after fclose() has settled
    // them, and the buffer has to be freed here.
    std::FILE *mem = open_memstream(&text, &size);
    if (mem == nullptr)
        return;
    std::fprintf(mem, "%s\n\n%s (block %d) at %s, Ctrl-C to stop\n",
                 printable(device.describe()).c_str(), block_title(block), block, when.c_str());
    print_table(mem, block_table(items, false));
    std::fclose(mem);
    // The cursor goes home without blanking the screen, which would flicker. Clearing before each
    // line break wipes what a longer line of the previous refresh left there, and the last
    // sequence wipes the rows below a table that became shorter.
    std::string screen = "\033[H";
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] == '\n')
            screen += "\033[K";
        screen += text[i];
    }
    screen += "\033[J";
    std::free(text);
    std::fputs(screen.c_str(), stdout);
}

bool output_failed(const char *command)
{
    // Flushing after each round lets the rows reach a pipe at once and brings a write error to
    // light while the loop can still report it.
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return false;
    // Ctrl-C interrupts a write that waits on a full pipe (a pager that
    // stopped reading) or a slow terminal: that is the stop, not a failure.
    if (stop_requested()) {
        std::clearerr(stdout);
        leave_now(kExitOk);
    }
    report(command, "cannot write the output");
    return true;
}

// Connects on the worker; after a stop request the tool leaves at once.
bool connect_on_worker(Device &device, const char *command, Format format)
{
    bool ok = false;
    if (!run_on_worker([&] { ok = open_device(device, command, format); }))
        leave_now(kExitOk);
    return ok;
}

// After failed reads: whether to go on (the controller answers, or it was
// connected again).
bool still_there(Device &device) { return device.answers() || device.reconnect(stop_requested()); }

void print_watch(const WatchOptions &o, const Device &device, int block, bool in_place,
                 const std::vector<Reading> &items)
{
    const auto now = std::chrono::system_clock::now();
    const std::string when = iso_time(now);
    switch (o.format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, "watch");
        doc["time"] = when;
        merge(doc, block_json(block, items));
        print_json(stdout, doc);
        break;
    }
    case Format::Csv:
        // The time goes before the row's own cells, matching the "time," that run_watch() puts
        // before the table's head.
        for (const auto &row : block_table(items, true).rows)
            std::printf("%s,%s\n", when.c_str(), csv_line(row).c_str());
        break;
    case Format::Human:
    case Format::Prometheus:
    case Format::Influx:
        if (in_place) {
            print_screen(device, block, when, items);
        } else {
            std::printf("\n%s (block %d) at %s\n", block_title(block), block, when.c_str());
            print_table(stdout, block_table(items, false));
        }
        break;
    }
}

}  // namespace

int run_watch(const WatchOptions &o)
{
    // The arguments are checked and the host is resolved before anything connects, so a usage
    // error ends the command without touching the controller.
    const int block = block_number(o.block);
    check_timing(o.interval, o.count);
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    catch_stop_signals();
    Device device(address, o.conn.port);
    if (!connect_on_worker(device, "watch", o.format))
        return kExitFailed;

    // Redrawing in place needs a terminal; into a pipe or a file the blocks follow one another
    // without escape sequences.
    const bool in_place = o.format == Format::Human && isatty(STDOUT_FILENO);
    if (in_place)
        std::fputs("\033[H\033[2J", stdout);
    else if (o.format == Format::Human)
        std::printf("%s\n", printable(device.describe()).c_str());
    else if (o.format == Format::Csv)
        std::printf("time,%s\n", csv_line(block_table({}, true).head).c_str());

    // Created after the connection is made, so a slow connect does not use up the first interval.
    Schedule schedule(o.interval);
    for (long n = 1;; ++n) {
        std::vector<Reading> items;
        if (!run_on_worker([&] {
                for (int i = 0; i < block_items(block); ++i)
                    items.push_back(device.block_item(block, i));
            }))
            break;
        print_watch(o, device, block, in_place, items);
        if (output_failed("watch"))
            return kExitFailed;
        // Tested before the failure check and the wait, so --count 3 ends right after the third
        // refresh. With 0 the loop runs until a stop or an error.
        if (o.count > 0 && n >= o.count)
            break;
        bool go_on = true;
        // One failed item is enough to ask the controller whether it still answers. If it does
        // not, still_there() keeps connecting until that works or a stop comes, so this call can
        // take long; go_on is false when it gave up.
        if (count_failures(items) > 0 && !run_on_worker([&] { go_on = still_there(device); }))
            break;
        if (!go_on || !schedule.wait())
            break;
    }
    if (in_place)
        std::fputs("\n", stdout);
    if (stop_requested())
        leave_now(kExitOk);
    return kExitOk;
}

namespace {

std::vector<Target> log_targets(const std::vector<std::string> &fields)
{
    std::vector<Target> targets;
    for (const std::string &f : fields) {
        const Target t = parse_target(f);
        bool seen = false;  // a field named twice is logged once
        // A field can be named by key, index or register number. Comparing the parsed targets
        // instead of the texts finds such repeats too, and the first mention keeps its place in
        // the row.
        for (const Target &u : targets)
            seen = seen || (u.field == t.field && u.block == t.block && u.item == t.item);
        if (!seen)
            targets.push_back(t);
    }
    return targets;
}

std::string log_header(const Target &t)
{
    // A field without a value has no key, so field 12 is headed "field_12". Others are headed by
    // their key, followed by the unit in brackets when there is one, such as " (V)".
    if (t.entry == nullptr)
        return "field_" + std::to_string(t.field);
    const std::string unit(t.entry->unit);
    return std::string(t.entry->key) + (unit.empty() ? "" : " (" + unit + ")");
}

void print_log_row(const LogOptions &o, const Device &device, const std::vector<Reading> &row)
{
    const auto now = std::chrono::system_clock::now();
    const std::string when = iso_time(now);
    if (o.format == Format::JsonDoc) {
        Json doc;
        doc["time"] = when;
        doc["ok"] = count_failures(row) == 0;
        Json list = Json::array();
        for (const Reading &r : row)
            list.push_back(reading_json(r));
        doc["fields"] = std::move(list);
        print_json(stdout, doc);
    } else if (o.format == Format::Influx) {
        // influx_line() takes a Scrape, so the row is wrapped in one. It leaves out failed
        // readings and targets without a model entry, whereas the CSV branch writes a cell for
        // each reading to keep the columns under their heads.
        Scrape s;
        s.up = true;
        s.host = device.host();
        s.port = device.port();
        s.readings = row;
        std::fputs(influx_line(s, now).c_str(), stdout);
    } else {
        std::vector<std::string> cells{when};
        for (const Reading &r : row)
            cells.push_back(value_csv(r));
        std::printf("%s\n", csv_line(cells).c_str());
    }
}

// A field that has a value could not be read.
bool value_failed(const std::vector<Reading> &row)
{
    // Readings without a model entry are passed over, so a logged field that has no value does not
    // send the loop into still_there() after every row.
    for (const Reading &r : row)
        if (!r.ok && r.entry != nullptr)
            return true;
    return false;
}

}  // namespace

int run_log(const LogOptions &o)
{
    // Has to come before the connection: parse_target() works only while not connected. A misspelt
    // field therefore also ends the command at once.
    const std::vector<Target> targets = log_targets(o.fields);
    check_timing(o.interval, o.count);
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    catch_stop_signals();
    Device device(address, o.conn.port);
    if (!connect_on_worker(device, "log", o.format))
        return kExitFailed;

    if (o.format == Format::Csv && !o.no_header) {
        std::vector<std::string> head{"time"};
        for (const Target &t : targets)
            head.push_back(log_header(t));
        std::printf("%s\n", csv_line(head).c_str());
    }

    Schedule schedule(o.interval);
    for (long n = 1;; ++n) {
        std::vector<Reading> row;
        if (!run_on_worker([&] {
                for (const Target &t : targets)
                    row.push_back(device.read(t));
            }))
            break;
        print_log_row(o, device, row);
        if (output_failed("log"))
            return kExitFailed;
        if (o.count > 0 && n >= o.count)
            break;
        bool go_on = true;
        if (value_failed(row) && !run_on_worker([&] { go_on = still_there(device); }))
            break;
        if (!go_on || !schedule.wait())
            break;
    }
    if (stop_requested())
        leave_now(kExitOk);
    return kExitOk;
}

}  // namespace qtool

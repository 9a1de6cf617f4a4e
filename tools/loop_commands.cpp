// watch and log: they run for days, until --count is reached or a signal
// (Ctrl-C, SIGTERM) stops them, and connect again when the controller stops
// answering.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "catalogue_view.h"
#include "commands.h"
#include "device.h"

namespace qtool {

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_stop_signal(int) { g_stop = true; }

void catch_stop_signals()
{
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

void check_timing(double interval, long count)
{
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
    bool wait(const std::atomic<bool> &stop)
    {
        next_ += step_;
        const auto now = Clock::now();
        while (next_ < now)
            next_ += step_;
        return pause_for(std::chrono::duration<double>(next_ - now).count(), stop);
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
    std::FILE *mem = open_memstream(&text, &size);
    if (mem == nullptr)
        return;
    std::fprintf(mem, "%s\n\n%s (block %d) at %s, Ctrl-C to stop\n",
                 printable(device.describe()).c_str(), block_title(block), block, when.c_str());
    print_table(mem, block_table(items, false));
    std::fclose(mem);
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
    if (std::fflush(stdout) == 0 && !std::ferror(stdout))
        return false;
    report(command, "cannot write the output");
    return true;
}

}  // namespace

int run_watch(const WatchOptions &o)
{
    const int block = block_number(o.block);
    check_timing(o.interval, o.count);
    check_address(o.conn.host, o.conn.port);
    catch_stop_signals();
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, "watch", o.format))
        return kExitFailed;

    const bool in_place = o.format == Format::Human && isatty(STDOUT_FILENO);
    if (in_place)
        std::fputs("\033[H\033[2J", stdout);
    else if (o.format == Format::Human)
        std::printf("%s\n", printable(device.describe()).c_str());
    else if (o.format == Format::Csv)
        std::printf("time,%s\n", csv_line(block_table({}, true).head).c_str());

    Schedule schedule(o.interval);
    for (long n = 1; !g_stop; ++n) {
        std::vector<Reading> items;
        for (int i = 0; i < block_items(block) && !g_stop; ++i)
            items.push_back(device.block_item(block, i));
        if (g_stop)
            break;
        const std::string when = iso_time(std::chrono::system_clock::now());
        switch (o.format) {
        case Format::JsonDoc: {
            Json doc = device_json(device, "watch");
            doc["time"] = when;
            merge(doc, block_json(block, items));
            print_json(stdout, doc);
            break;
        }
        case Format::Csv:
            for (const auto &row : block_table(items, true).rows)
                std::printf("%s,%s\n", when.c_str(), csv_line(row).c_str());
            break;
        default:
            if (in_place) {
                print_screen(device, block, when, items);
            } else {
                std::printf("\n%s (block %d) at %s\n", block_title(block), block, when.c_str());
                print_table(stdout, block_table(items, false));
            }
            break;
        }
        if (output_failed("watch"))
            return kExitFailed;
        if (o.count > 0 && n >= o.count)
            break;
        if (count_failures(items) > 0 && !device.answers() && !device.reconnect(g_stop))
            break;
        if (!schedule.wait(g_stop))
            break;
    }
    if (in_place)
        std::fputs("\n", stdout);
    return kExitOk;
}

int run_log(const LogOptions &o)
{
    std::vector<int> indices;
    for (const std::string &f : o.fields)
        indices.push_back(parse_field(f));
    check_timing(o.interval, o.count);
    check_address(o.conn.host, o.conn.port);
    catch_stop_signals();
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, "log", o.json ? Format::JsonDoc : Format::Csv))
        return kExitFailed;

    if (!o.json && !o.no_header) {
        std::vector<std::string> head{"time"};
        for (const int index : indices) {
            const FieldInfo f = field_info(index);
            head.push_back(f.unit.empty() ? f.name : f.name + " (" + f.unit + ")");
        }
        std::printf("%s\n", csv_line(head).c_str());
    }

    Schedule schedule(o.interval);
    for (long n = 1; !g_stop; ++n) {
        const std::string when = iso_time(std::chrono::system_clock::now());
        std::vector<Reading> row;
        for (std::size_t i = 0; i < indices.size() && !g_stop; ++i)
            row.push_back(device.field(indices[i]));
        if (g_stop)
            break;
        if (o.json) {
            Json doc;
            doc["time"] = when;
            doc["ok"] = count_failures(row) == 0;
            Json list = Json::array();
            for (const Reading &r : row)
                list.push_back(reading_json(r));
            doc["fields"] = std::move(list);
            print_json(stdout, doc);
        } else {
            std::vector<std::string> cells{when};
            for (const Reading &r : row)
                cells.push_back(r.ok ? r.value : "");
            std::printf("%s\n", csv_line(cells).c_str());
        }
        if (output_failed("log"))
            return kExitFailed;
        if (o.count > 0 && n >= o.count)
            break;
        bool failed = false;  // a field that has a value could not be read
        for (const Reading &r : row)
            failed = failed || (!r.ok && readable(r.field));
        if (failed && !device.answers() && !device.reconnect(g_stop))
            break;
        if (!schedule.wait(g_stop))
            break;
    }
    return kExitOk;
}

}  // namespace qtool

// info, status, settings, read, dump and fields.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "commands.h"
#include "device.h"
#include "exporters.h"

namespace qtool {

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a read does not distort the
// duration.
double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Names a reading in messages by the number the user knows it by: "item 4 (NAME)" for a block
// item, "field 17 (NAME)" for a field read.
std::string ref(const Reading &r)
{
    return r.block > 0 ? "item " + std::to_string(r.item) + " (" + r.name + ")"
                       : "field " + std::to_string(r.field) + " (" + r.name + ")";
}

// One line on standard error for the failed reads; 1 when there were any.
int report_failures(const char *command, const std::vector<Reading> &readings, const char *what)
{
    const int failed = count_failures(readings);
    if (failed == 0)
        return kExitOk;
    for (const Reading &r : readings) {
        if (r.ok)
            continue;
        // A lone failure is shown by itself. With 3 failures among 20 fields the line begins "3 of
        // 20 fields failed, the first field ...", followed by that reading's error.
        if (failed == 1)
            report(command, ref(r) + ": " + r.error);
        else
            report(command, std::to_string(failed) + " of " + std::to_string(readings.size()) +
                                " " + what + " failed, the first " + ref(r) + ": " + r.error);
        // One line is enough; the later failures are visible in the output itself.
        break;
    }
    return kExitFailed;
}

// Head and rows are filled in separate places and must keep the same number and order of columns.
// The two forms differ in content too: CSV has the value in the model's unit next to the text, the
// table has the library's text and unit.
Table fields_table(const std::vector<Reading> &readings, bool csv)
{
    Table t;
    if (csv)
        t.head = {"key", "field", "register", "name", "value", "unit", "text", "raw", "error"};
    else
        t.head = {"FIELD", "REGISTER", "NAME", "VALUE", "UNIT", "RAW", ""};
    for (const Reading &r : readings) {
        if (csv)
            t.rows.push_back({key_of(r), std::to_string(r.field), std::to_string(r.reg), r.name,
                              value_csv(r), r.entry != nullptr ? std::string(r.entry->unit) : "",
                              r.ok ? r.text : "", raw_cell(r), r.error});
        else
            t.rows.push_back({std::to_string(r.field), std::to_string(r.reg), r.name, value_cell(r),
                              r.ok ? r.unit : "", raw_cell(r), r.ok ? "" : "(" + r.error + ")"});
    }
    return t;
}

// Takes the readings by value and moves them into the scrape, so a caller that passes a named
// vector keeps its own copy.
Scrape scrape_of(const Device &device, bool up, double seconds, std::vector<Reading> readings)
{
    Scrape s;
    s.up = up;
    s.device_type = device.type();
    s.model = device.model();
    s.host = device.host();
    s.port = device.port();
    s.seconds = seconds;
    s.readings = std::move(readings);
    return s;
}

// Prometheus text to standard output or into the textfile; Influx line.
// False when the textfile could not be written.
bool export_scrape(const char *command, Format format, const std::string &textfile,
                   const Scrape &scrape)
{
    // Influx output goes to standard output even when a textfile is named; the textfile applies to
    // Prometheus.
    if (format == Format::Influx) {
        std::fputs(influx_line(scrape, std::chrono::system_clock::now()).c_str(), stdout);
        return true;
    }
    const std::string text = prometheus(scrape);
    if (textfile.empty()) {
        std::fputs(text.c_str(), stdout);
        return true;
    }
    // An empty string from replace_file() means success; otherwise it holds the message to report.
    const std::string error = replace_file(textfile, text);
    if (error.empty())
        return true;
    report(command, error);
    return false;
}

bool exported(Format format) { return format == Format::Prometheus || format == Format::Influx; }

// Connects; when that fails, a Prometheus or Influx output still says so.
bool connect_for(Device &device, const char *command, Format format, const std::string &textfile,
                 Clock::time_point start)
{
    // Handled apart from open_device(), which writes to standard output and knows nothing of the
    // textfile. A monitoring reader of that file thus sees the failed connection and not the
    // values of the last good run.
    if (exported(format)) {
        if (device.connect())
            return true;
        // The result is not needed: a write error has been reported by then, and the command fails
        // in either case.
        export_scrape(command, format, textfile,
                      scrape_of(device, false, seconds_since(start), {}));
        report(command, "cannot connect to " + device.host() + ":" + std::to_string(device.port()) +
                            ": " + device.error());
        return false;
    }
    return open_device(device, command, format);
}

// Prints readings of fields (read, dump) in the chosen format.
int show_fields(const char *command, Device &device, const std::vector<Reading> &readings,
                Format format, const std::string &textfile, double seconds)
{
    switch (format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, command);
        // Failed reads stay in the list with their own error; "ok" is true when none failed, which
        // includes an empty list.
        doc["ok"] = count_failures(readings) == 0;
        doc["failures"] = count_failures(readings);
        Json list = Json::array();
        for (const Reading &r : readings)
            list.push_back(reading_json(r));
        doc["fields"] = std::move(list);
        print_json(stdout, doc);
        break;
    }
    case Format::Csv:
        print_csv(stdout, fields_table(readings, true));
        break;
    case Format::Prometheus:
    case Format::Influx:
        // An output that could not be written ends the command with its own message, before failed
        // reads are reported.
        if (!export_scrape(command, format, textfile, scrape_of(device, true, seconds, readings)))
            return kExitFailed;
        break;
    case Format::Human:
        std::printf("%s\n\n", printable(device.describe()).c_str());
        print_table(stdout, fields_table(readings, false));
        break;
    }
    // The output is complete before the exit status is decided, so a partly failed read still
    // delivers the good values and returns kExitFailed.
    return report_failures(command, readings, "fields");
}

}  // namespace

void report(const char *command, const std::string &text)
{
    // Standard output is buffered separately; flushing it first keeps the message after the output
    // it refers to when both go to the same terminal.
    std::fflush(stdout);
    std::fprintf(err(), "quentar %s: %s\n", command, printable(text).c_str());
}

// A Reading starts with ok false, so one that was never filled in counts as a failure.
int count_failures(const std::vector<Reading> &readings)
{
    int n = 0;
    for (const Reading &r : readings)
        n += r.ok ? 0 : 1;
    return n;
}

Json device_json(const Device &device, const char *command)
{
    Json doc;
    doc["command"] = command;
    doc["host"] = device.host();
    doc["port"] = device.port();
    // Without a positive type, as after a failed connection, "device" is null, so the key is
    // present in either case.
    if (device.type() > 0)
        doc["device"] = Json{
            {"type",  device.type() },
            {"model", device.model()}
        };
    else
        doc["device"] = nullptr;
    return doc;
}

bool open_device(Device &device, const char *command, Format format)
{
    if (device.connect())
        return true;
    // Built before any output, then used for the message on standard error, which is written
    // whatever the format.
    const std::string why = "cannot connect to " + device.host() + ":" +
                            std::to_string(device.port()) + ": " + device.error();
    // JSON readers get a complete document with "ok" false on failure; Csv and Human leave
    // standard output empty.
    if (format == Format::JsonDoc) {
        Json doc = device_json(device, command);
        doc["ok"] = false;
        doc["error"] = device.error();
        print_json(stdout, doc);
    } else if (exported(format)) {
        Scrape down;
        down.host = device.host();
        down.port = device.port();
        // The strings made here are temporaries that live until the end of the whole statement, so
        // their c_str() pointers stay valid during the fputs() call.
        std::fputs(format == Format::Influx
                       ? influx_line(down, std::chrono::system_clock::now()).c_str()
                       : prometheus(down).c_str(),
                   stdout);
    }
    report(command, why);
    return false;
}

// Has no device part, so that a caller can merge() it into the document from device_json(). Its
// "ok" and "failures" then stand for the whole command.
Json block_json(int block, const std::vector<Reading> &items)
{
    Json doc;
    doc["block"] = block;
    doc["title"] = block_title(block);
    doc["ok"] = count_failures(items) == 0;
    doc["failures"] = count_failures(items);
    Json list = Json::array();
    for (const Reading &r : items)
        list.push_back(reading_json(r));
    doc["items"] = std::move(list);
    return doc;
}

// Follows the same pattern as fields_table(): heads and rows must match in order, and the table's
// last column has an empty head for the error. The CSV form leads with the item number and adds
// field and register.
Table block_table(const std::vector<Reading> &items, bool csv)
{
    Table t;
    if (csv)
        t.head = {"item", "key", "name",  "value",    "unit",
                  "text", "raw", "field", "register", "error"};
    else
        t.head = {"NAME", "VALUE", "UNIT", ""};
    for (const Reading &r : items) {
        if (csv)
            t.rows.push_back({std::to_string(r.item), key_of(r), r.name, value_csv(r),
                              r.entry != nullptr ? std::string(r.entry->unit) : "",
                              r.ok ? r.text : "", raw_cell(r), std::to_string(r.field),
                              std::to_string(r.reg), r.error});
        else
            t.rows.push_back(
                {r.name, value_cell(r), r.ok ? r.unit : "", r.ok ? "" : "(" + r.error + ")"});
    }
    return t;
}

int run_block(const char *command, int block, const BlockOptions &o)
{
    // The host is resolved before the clock starts, so the reported seconds cover connecting and
    // reading but not the lookup.
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    const auto start = Clock::now();
    Device device(address, o.conn.port);
    if (!connect_for(device, command, o.format, o.textfile, start))
        return kExitFailed;
    std::vector<Reading> items;
    items.reserve(static_cast<std::size_t>(block_items(block)));
    // A failed item does not stop the loop; it is stored with its error, so the position in the
    // vector equals the item number.
    for (int i = 0; i < block_items(block); ++i)
        items.push_back(device.block_item(block, i));
    const double seconds = seconds_since(start);
    // The time is taken first, so it leaves out the disconnect. The output below still asks the
    // device for its model and host, so Device has to keep these after disconnecting.
    device.disconnect();

    switch (o.format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, command);
        // The device keys come first and the block's keys are appended after them, since Json
        // keeps insertion order.
        merge(doc, block_json(block, items));
        print_json(stdout, doc);
        break;
    }
    case Format::Csv:
        print_csv(stdout, block_table(items, true));
        break;
    case Format::Prometheus:
    case Format::Influx:
        if (!export_scrape(command, o.format, o.textfile, scrape_of(device, true, seconds, items)))
            return kExitFailed;
        break;
    case Format::Human:
        std::printf("%s\n\n%s (block %d)\n", printable(device.describe()).c_str(),
                    block_title(block), block);
        print_table(stdout, block_table(items, false));
        break;
    }
    return report_failures(command, items, "items");
}

int run_read(const ReadOptions &o)
{
    std::vector<Target> targets;
    // Targets are parsed before the host is resolved or a connection opened, so an argument that
    // parse_target() rejects by throwing costs no traffic to the controller. Order and duplicates
    // are kept: a field given twice is read twice.
    for (const std::string &f : o.fields)
        targets.push_back(parse_target(f));
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    const auto start = Clock::now();
    Device device(address, o.conn.port);
    if (!connect_for(device, "read", o.format, o.textfile, start))
        return kExitFailed;
    std::vector<Reading> readings;
    readings.reserve(targets.size());
    for (const Target &t : targets)
        readings.push_back(device.read(t));
    const double seconds = seconds_since(start);
    device.disconnect();
    return show_fields("read", device, readings, o.format, o.textfile, seconds);
}

int run_dump(const BlockOptions &o)
{
    const std::string address = resolve_host(o.conn.host, o.conn.port);
    const auto start = Clock::now();
    Device device(address, o.conn.port);
    if (!connect_for(device, "dump", o.format, o.textfile, start))
        return kExitFailed;
    std::vector<int> indices;
    for (const qmodel::Entry &e : qmodel::entries())
        if (!e.derived)
            indices.push_back(e.field);
    // Either stream may be the terminal, as the process's standard error can be redirected while
    // err() keeps the original target.
    const bool progress = isatty(STDERR_FILENO) != 0 || isatty(fileno(err())) != 0;
    std::vector<Reading> readings;
    for (std::size_t n = 0; n < indices.size(); ++n) {
        if (progress) {
            // The carriage return goes back to the start of the line and the escape sequence
            // clears what is left of it, so a shorter number leaves no old digits behind.
            std::fprintf(err(), "\rreading field %d (%zu of %zu)\033[K", indices[n], n + 1,
                         indices.size());
            // The text has no newline, so line buffering would hold it back without this flush.
            std::fflush(err());
        }
        readings.push_back(device.field(indices[n]));
    }
    // Clears the progress line before the results are printed on the same terminal.
    if (progress)
        std::fputs("\r\033[K", err());
    const double seconds = seconds_since(start);
    device.disconnect();
    return show_fields("dump", device, readings, o.format, o.textfile, seconds);
}

namespace {

// Gives for example "5 to 60 step 0.5", with number_text() hiding rounding noise; empty for a
// field without an entry or with one that isn't writable.
std::string range_text(const qmodel::Entry *e)
{
    if (e == nullptr || !e->writable)
        return {};
    return number_text(e->range.min) + " to " + number_text(e->range.max) + " step " +
           number_text(e->range.step);
}

// A field counts as readable when the model has an entry for it; key and unit come from that
// entry, while index, register and name come from the label.
Json field_json(const FieldLabel &f, const qmodel::Entry *e)
{
    Json j{
        {"index",    f.index                                            },
        {"register", f.reg                                              },
        {"name",     f.name                                             },
        {"key",      e != nullptr ? Json(std::string(e->key)) : Json()  },
        {"unit",     e != nullptr ? std::string(e->unit) : std::string()},
        {"readable", e != nullptr                                       },
        {"writable", f.writable                                         }
    };
    // "writable" above comes from the label, but the range depends on the entry's own flag, so a
    // reader must allow for a missing "range".
    if (e != nullptr && e->writable)
        j["range"] = Json{
            {"min",  e->range.min },
            {"max",  e->range.max },
            {"step", e->range.step}
        };
    return j;
}

// The order of the cells must match the heads in run_fields(). A field that isn't writable shows
// "0" in CSV, where a program reads it, and an empty cell in the table.
std::vector<std::string> field_row(const FieldLabel &f, const qmodel::Entry *e, bool csv)
{
    return {std::to_string(f.index),
            std::to_string(f.reg),
            f.name,
            e != nullptr ? std::string(e->key) : "",
            e != nullptr ? std::string(e->unit) : "",
            csv ? (f.writable ? "1" : "0") : (f.writable ? "yes" : ""),
            range_text(e)};
}

}  // namespace

// Lists the fields from the built-in labels and the model without a Device, so it needs no host
// and has no failed reads to report.
int run_fields(const FieldsOptions &o)
{
    Table t;
    Json list = Json::array();
    const bool csv = o.format == Format::Csv;
    if (csv)
        t.head = {"index", "register", "name", "key", "unit", "writable", "range"};
    else
        t.head = {"INDEX", "REGISTER", "NAME", "KEY", "UNIT", "WRITABLE", "RANGE"};
    for (int i = 0; i < kFields; ++i) {
        const FieldLabel f = field_label(i);
        if (o.writable_only && !f.writable)
            continue;
        // May be null for a field the model has no entry for; the field is listed all the same,
        // with empty key and unit.
        const qmodel::Entry *e = qmodel::by_field(i);
        if (o.format == Format::JsonDoc)
            list.push_back(field_json(f, e));
        else
            t.rows.push_back(field_row(f, e, csv));
    }
    if (o.format == Format::JsonDoc)
        print_json(stdout, Json{
                               {"command", "fields"},
                               {"ok",      true    },
                               {"fields",  list    }
        });
    else if (csv)
        print_csv(stdout, t);
    else
        print_table(stdout, t);
    return kExitOk;
}

}  // namespace qtool

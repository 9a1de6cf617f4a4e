// info, status, settings, read, dump and fields.
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "catalogue_view.h"
#include "commands.h"
#include "device.h"

namespace qtool {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
        if (failed == 1)
            report(command, ref(r) + ": " + r.error);
        else
            report(command, std::to_string(failed) + " of " + std::to_string(readings.size()) +
                                " " + what + " failed, the first " + ref(r) + ": " + r.error);
        break;
    }
    return kExitFailed;
}

Table fields_table(const std::vector<Reading> &readings, bool csv)
{
    Table t;
    if (csv)
        t.head = {"field", "register", "name", "value", "unit", "raw", "error"};
    else
        t.head = {"FIELD", "REGISTER", "NAME", "VALUE", "UNIT", "RAW", ""};
    for (const Reading &r : readings) {
        if (csv)
            t.rows.push_back({std::to_string(r.field), std::to_string(r.reg), r.name,
                              r.ok ? r.value : "", r.ok ? r.unit : "", raw_cell(r), r.error});
        else
            t.rows.push_back({std::to_string(r.field), std::to_string(r.reg), r.name, value_cell(r),
                              r.ok ? r.unit : "", raw_cell(r), r.ok ? "" : "(" + r.error + ")"});
    }
    return t;
}

// Prints readings of fields (read, dump) in the chosen format.
int show_fields(const char *command, Device &device, const std::vector<Reading> &readings,
                Format format, double seconds)
{
    switch (format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, command);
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
        std::fputs(prometheus({true, device.type(), device.model(), seconds, readings}).c_str(),
                   stdout);
        break;
    case Format::Human:
        std::printf("%s\n\n", printable(device.describe()).c_str());
        print_table(stdout, fields_table(readings, false));
        break;
    }
    return report_failures(command, readings, "fields");
}

}  // namespace

void report(const char *command, const std::string &text)
{
    std::fflush(stdout);
    std::fprintf(stderr, "quentar %s: %s\n", command, printable(text).c_str());
}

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
    const auto start = std::chrono::steady_clock::now();
    if (device.connect())
        return true;
    const std::string why = "cannot connect to " + device.host() + ":" +
                            std::to_string(device.port()) + ": " + device.error();
    if (format == Format::JsonDoc) {
        Json doc = device_json(device, command);
        doc["ok"] = false;
        doc["error"] = device.error();
        print_json(stdout, doc);
    } else if (format == Format::Prometheus) {
        std::fputs(prometheus({false, 0, {}, seconds_since(start), {}}).c_str(), stdout);
    }
    report(command, why);
    return false;
}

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

Table block_table(const std::vector<Reading> &items, bool csv)
{
    Table t;
    if (csv)
        t.head = {"item", "name", "value", "unit", "raw", "field", "register", "error"};
    else
        t.head = {"NAME", "VALUE", "UNIT", ""};
    for (const Reading &r : items) {
        if (csv)
            t.rows.push_back({std::to_string(r.item), r.name, r.ok ? r.value : "",
                              r.ok ? r.unit : "", raw_cell(r), std::to_string(r.field),
                              std::to_string(r.reg), r.error});
        else
            t.rows.push_back(
                {r.name, value_cell(r), r.ok ? r.unit : "", r.ok ? "" : "(" + r.error + ")"});
    }
    return t;
}

int run_block(const char *command, int block, const BlockOptions &o)
{
    check_address(o.conn.host, o.conn.port);
    const auto start = std::chrono::steady_clock::now();
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, command, o.format))
        return kExitFailed;
    std::vector<Reading> items;
    for (int i = 0; i < block_items(block); ++i)
        items.push_back(device.block_item(block, i));
    const double seconds = seconds_since(start);
    device.disconnect();

    switch (o.format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, command);
        merge(doc, block_json(block, items));
        print_json(stdout, doc);
        break;
    }
    case Format::Csv:
        print_csv(stdout, block_table(items, true));
        break;
    case Format::Prometheus:
        std::fputs(prometheus({true, device.type(), device.model(), seconds, items}).c_str(),
                   stdout);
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
    std::vector<int> indices;
    for (const std::string &f : o.fields)
        indices.push_back(parse_field(f));
    check_address(o.conn.host, o.conn.port);
    const auto start = std::chrono::steady_clock::now();
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, "read", o.format))
        return kExitFailed;
    std::vector<Reading> readings;
    for (const int index : indices)
        readings.push_back(device.field(index));
    const double seconds = seconds_since(start);
    device.disconnect();
    return show_fields("read", device, readings, o.format, seconds);
}

int run_dump(const BlockOptions &o)
{
    check_address(o.conn.host, o.conn.port);
    const auto start = std::chrono::steady_clock::now();
    Device device(o.conn.host, o.conn.port);
    if (!open_device(device, "dump", o.format))
        return kExitFailed;
    std::vector<int> indices;
    for (int i = 0; i < kFields; ++i)
        if (readable(i))
            indices.push_back(i);
    const bool progress = isatty(STDERR_FILENO) != 0;
    std::vector<Reading> readings;
    for (std::size_t n = 0; n < indices.size(); ++n) {
        if (progress) {
            std::fprintf(stderr, "\rreading field %d (%zu of %zu)\033[K", indices[n], n + 1,
                         indices.size());
            std::fflush(stderr);
        }
        readings.push_back(device.field(indices[n]));
    }
    if (progress)
        std::fputs("\r\033[K", stderr);
    const double seconds = seconds_since(start);
    device.disconnect();
    return show_fields("dump", device, readings, o.format, seconds);
}

int run_fields(const FieldsOptions &o)
{
    Table t;
    Json list = Json::array();
    const bool csv = o.format == Format::Csv;
    if (csv)
        t.head = {"index", "register", "name", "kind", "unit", "writable"};
    else
        t.head = {"INDEX", "REGISTER", "NAME", "KIND", "UNIT", "WRITABLE"};
    for (int i = 0; i < kFields; ++i) {
        const FieldInfo f = field_info(i);
        if (o.writable_only && !f.writable)
            continue;
        if (o.format == Format::JsonDoc) {
            list.push_back(Json{
                {"index",     f.index          },
                {"register",  f.reg            },
                {"name",      f.name           },
                {"kind",      f.kind           },
                {"kind_name", kind_text(f.kind)},
                {"format",    f.format         },
                {"unit",      f.unit           },
                {"writable",  f.writable       },
                {"readable",  readable(i)      }
            });
        } else {
            t.rows.push_back({std::to_string(f.index), std::to_string(f.reg), f.name,
                              csv ? std::to_string(f.kind) : std::string(kind_text(f.kind)), f.unit,
                              csv ? (f.writable ? "1" : "0") : (f.writable ? "yes" : "")});
        }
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

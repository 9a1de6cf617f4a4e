// Text handling and the output formats of the quentar tool: aligned tables,
// CSV, JSON documents and the Prometheus text exposition format.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qtool {

using Json = nlohmann::ordered_json;

// A bad option, field number, value or host: exit status 2 with this text.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The controller's texts are single bytes (one field name ends in 0xA0, a
// device name holds whatever the device stores); they are taken as ISO 8859-1
// and turned into UTF-8. A null pointer gives an empty text.
std::string from_device(const char *text);
// Without leading and trailing blanks (the padding of block names, the blank
// of " kWh", the single blank that means "no unit").
std::string trim(const std::string &text);
// For a terminal or a CSV file: control characters (C0, DEL, C1) shown as '?'.
std::string printable(const std::string &utf8);
// Count of characters (code points) of a UTF-8 text, for column widths.
std::size_t text_width(const std::string &utf8);

// A table: a header row and rows of cells (UTF-8).
struct Table {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
};
// Columns aligned, two blanks apart, no blanks at the end of a line.
void print_table(std::FILE *out, const Table &table);
// RFC 4180: a header line, then one line a row; cells quoted when needed.
void print_csv(std::FILE *out, const Table &table);
std::string csv_line(const std::vector<std::string> &cells);

// Copies the members of object `from` into object `into`.
void merge(Json &into, const Json &from);
// Writes a JSON document as one line.
void print_json(std::FILE *out, const Json &doc);

// "2024-05-01T12:00:00.250Z": UTC with milliseconds.
std::string iso_time(std::chrono::system_clock::time_point when);

// One value read from the controller, by field or by block item.
struct Reading {
    int block = 0;               // 1-3 for a block item, 0 for a field read
    int item = -1;               // block item number
    int field = -1;              // field index 0-317
    int reg = -1;                // register number
    std::string name;            // trimmed
    std::string value;           // as the library rendered it
    std::string unit;            // trimmed; empty for none
    std::optional<int64_t> raw;  // only for one- and two-register fields
    bool numeric_code = false;   // a label whose raw value is a code
    bool ok = false;
    std::string error;  // why it failed
};

Json reading_json(const Reading &r);
// The value cell of a table: the value, or FAILED.
std::string value_cell(const Reading &r);
std::string raw_cell(const Reading &r);

// The Prometheus text exposition format of a set of readings: a gauge per
// numeric value, named by its unit and labelled with field, register and
// name; label fields as their code; and whether the reads succeeded and how
// long they took.
struct Scrape {
    bool up = false;  // connected
    int device_type = 0;
    std::string model;
    double seconds = 0;
    std::vector<Reading> readings;
};
std::string prometheus(const Scrape &scrape);

}  // namespace qtool

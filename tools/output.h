// Text handling and the tool's output shapes: aligned tables, CSV and JSON
// of the values read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "field_model.h"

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

// The tool's own standard error. While a command talks to the library, the
// process's standard error collects the library's diagnostic lines instead
// (see device.h); the tool's messages go here.
std::FILE *err();

// The controller's texts are single bytes (one field name ends in 0xA0, a
// device name holds whatever the device stores); they are taken as ISO 8859-1
// and turned into UTF-8. A null pointer gives an empty text.
std::string from_device(const char *text);
// Without leading and trailing blanks.
std::string trim(const std::string &text);
// For a terminal or a CSV file: control characters (C0, DEL, C1) shown as '?'.
std::string printable(const std::string &utf8);
// Count of characters (code points) of a UTF-8 text, for column widths.
std::size_t text_width(const std::string &utf8);

struct Table {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
};
// Columns aligned, two blanks apart, no blanks at the end of a line.
void print_table(std::FILE *out, const Table &table);
// RFC 4180: a header line, then one line a row; cells quoted when needed.
void print_csv(std::FILE *out, const Table &table);
std::string csv_line(const std::vector<std::string> &cells);

void merge(Json &into, const Json &from);
// Writes a JSON document as one line.
void print_json(std::FILE *out, const Json &doc);

// "2024-05-01T12:00:00.250Z": UTC with milliseconds.
std::string iso_time(std::chrono::system_clock::time_point when);

// One value read from the controller, by field or by block item.
struct Reading {
    int block = 0;                         // 1-3 for a block item, 0 for a field read
    int item = -1;                         // block item number
    int field = -1;                        // field index 0-317
    int reg = -1;                          // register number
    std::string name;                      // the library's name, trimmed, UTF-8
    std::string text;                      // the library's rendering, UTF-8
    std::string unit;                      // the library's unit, trimmed; empty for none
    std::optional<int64_t> raw;            // the register value, where the field has one
    const qmodel::Entry *entry = nullptr;  // what the value is
    qmodel::Value value;                   // the value as the model reads it
    bool ok = false;
    std::string error;  // why it failed
};

std::string key_of(const Reading &r);
// The value in the model's unit for JSON: a number, a state key, a text, or null.
Json value_json(const Reading &r);
Json reading_json(const Reading &r);
// The value cell of a table: the library's text, or FAILED.
std::string value_cell(const Reading &r);
// The value for CSV: the number in the model's unit, the state key or the text.
std::string value_csv(const Reading &r);
std::string raw_cell(const Reading &r);
// A number as JSON and CSV show it: up to 12 significant digits, no noise.
std::string number_text(double value);

}  // namespace qtool

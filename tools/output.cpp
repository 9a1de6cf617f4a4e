/*
 * Turns readings into text for people and machines and writes it as tables, CSV or JSON. Cell text
 * passes through printable() before it is measured or written, so control characters neither upset
 * the alignment nor break a CSV line. Numbers for CSV and JSON share number_text(), which keeps
 * the two outputs in agreement. A reading may have failed or may lack an entry, so the reading
 * functions test ok and entry before using what depends on them.
 */
#include "output.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "common/text.h"

namespace qtool {

std::FILE *err()
{
    // The initializer runs once, on the first call. That call must come before descriptor 2 is
    // redirected, because dup() copies whatever it points to at that moment.
    static std::FILE *const stream = [] {
        const int fd = dup(STDERR_FILENO);
        std::FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (f == nullptr)
            return stderr;
        // Line buffering makes a finished message appear at once, even when the stream is a file
        // or pipe.
        setvbuf(f, nullptr, _IOLBF, 0);
        return f;
    }();
    return stream;
}

std::string from_device(const char *text) { return qcommon::latin1_to_utf8(text); }

std::string trim(const std::string &text)
{
    // Blanks here are spaces alone; tabs stay. For "  ab " first is 2 and the last non-blank is 3,
    // so two characters are kept.
    const std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::string printable(const std::string &utf8)
{
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x20 || c == 0x7F) {
            // The replacement is one byte for one byte, and line feeds are included, so a text
            // can't spread over several lines.
            out += '?';
        } else if (c == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            out += '?';  // C1 control, U+0080-U+009F
            // Skips the second byte of the pair, so C2 85 gives one '?' and not '?' plus a stray
            // byte.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::size_t text_width(const std::string &utf8)
{
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are not counted: C3 A9 is two bytes but one
    // character.
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

void print_table(std::FILE *out, const Table &table)
{
    // The head fixes the number of columns; cells of a row beyond it are neither measured nor
    // printed.
    std::vector<std::size_t> width(table.head.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (std::size_t i = 0; i < row.size() && i < width.size(); ++i)
            width[i] = std::max(width[i], text_width(printable(row[i])));
    };
    measure(table.head);
    for (const auto &row : table.rows)
        measure(row);
    auto line = [&](const std::vector<std::string> &row) {
        std::string text;
        for (std::size_t i = 0; i < row.size() && i < width.size(); ++i) {
            const std::string cell = printable(row[i]);
            text += cell;
            // The last cell gets no padding. In a column 8 wide, a cell of 5 is followed by 3 + 2
            // = 5 blanks.
            if (i + 1 < row.size())
                text.append(width[i] - text_width(cell) + 2, ' ');
        }
        // Empty cells at the end of a row leave the padding of earlier columns behind, which is
        // removed here.
        while (!text.empty() && text.back() == ' ')
            text.pop_back();
        std::fputs(text.c_str(), out);
        std::fputc('\n', out);
    };
    line(table.head);
    for (const auto &row : table.rows)
        line(row);
}

std::string csv_line(const std::vector<std::string> &cells)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0)
            line += ',';
        const std::string cell = printable(cells[i]);
        // Line breaks need no test, since printable() has already replaced them. Blanks at either
        // end force quotes, so that readers which trim cells keep them.
        if (cell.find_first_of(",\"") == std::string::npos && trim(cell) == cell) {
            line += cell;
            continue;
        }
        line += '"';
        for (const char c : cell) {
            // A quote inside a quoted cell is doubled: a"b becomes "a""b".
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    return line;
}

void print_csv(std::FILE *out, const Table &table)
{
    std::fprintf(out, "%s\n", csv_line(table.head).c_str());
    for (const auto &row : table.rows)
        std::fprintf(out, "%s\n", csv_line(row).c_str());
}

void merge(Json &into, const Json &from)
{
    // A key already in the target is overwritten and keeps its position; a new one is appended.
    for (const auto &[key, value] : from.items())
        into[key] = value;
}

void print_json(std::FILE *out, const Json &doc)
{
    // An indent of -1 gives one line. With the replace handler, invalid UTF-8 becomes U+FFFD where
    // the default would throw.
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
}

std::string iso_time(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // 1714564800250 ms splits into 1714564800 s, which is 2024-05-01T12:00:00, and a rest of 250
    // for the fraction.
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

std::string number_text(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.12g", value);
    return text;
}

std::string key_of(const Reading &r) { return r.entry != nullptr ? std::string(r.entry->key) : ""; }

Json value_json(const Reading &r)
{
    if (!r.ok)
        return nullptr;
    switch (r.value.type) {
    case qmodel::Value::Type::number: {
        // The shortest text of the value, so 27.2 stays 27.2.
        const std::string text = number_text(r.value.number);
        // Parsing the rounded text, not storing the double, drops noise: 27.200000000000003 is
        // written as 27.2.
        return Json::parse(text);
    }
    case qmodel::Value::Type::state:
        return std::string(r.value.state->key);
    case qmodel::Value::Type::text:
        return from_device(r.value.text.c_str());
    case qmodel::Value::Type::failed:
        break;
    }
    return nullptr;
}

Json reading_json(const Reading &r)
{
    Json j;
    j["key"] = r.entry != nullptr ? Json(std::string(r.entry->key)) : Json(nullptr);
    // Block items are numbered from 0, so the block number, not the item, tells whether this is a
    // block item.
    if (r.block > 0)
        j["item"] = r.item;
    j["field"] = r.field;
    j["register"] = r.reg;
    j["name"] = r.name;
    j["ok"] = r.ok;
    j["value"] = value_json(r);
    // The unit belongs to the entry, like the value above; r.unit goes with the library's text.
    j["unit"] = r.entry != nullptr ? std::string(r.entry->unit) : std::string();
    j["text"] = r.ok ? Json(r.text) : Json(nullptr);
    j["raw"] = r.ok && r.raw ? Json(*r.raw) : Json(nullptr);
    if (r.ok && r.value.type == qmodel::Value::Type::state)
        j["state"] = from_device(std::string(r.value.state->text).c_str());
    if (!r.ok)
        j["error"] = r.error;
    return j;
}

std::string value_cell(const Reading &r) { return r.ok ? r.text : "FAILED"; }

std::string value_csv(const Reading &r)
{
    if (!r.ok)
        return "";
    switch (r.value.type) {
    case qmodel::Value::Type::number:
        return number_text(r.value.number);
    case qmodel::Value::Type::state:
        return std::string(r.value.state->key);
    case qmodel::Value::Type::text:
        return from_device(r.value.text.c_str());
    case qmodel::Value::Type::failed:
        break;
    }
    // Reached by a reading that is ok but has no value in the model: CSV falls back to the
    // library's text where JSON gives null.
    return r.text;
}

std::string raw_cell(const Reading &r)
{
    return r.ok && r.raw ? std::to_string(*r.raw) : std::string();
}

}  // namespace qtool

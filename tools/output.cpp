#include "output.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <map>

namespace qtool {

std::string from_device(const char *text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else {
            out += static_cast<char>(0xC0 | (*p >> 6));
            out += static_cast<char>(0x80 | (*p & 0x3F));
        }
    }
    return out;
}

std::string trim(const std::string &text)
{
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
            out += '?';
        } else if (c == 0xC2 && i + 1 < utf8.size() &&
                   static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
            out += '?';  // C1 control, U+0080-U+009F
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
    for (const char c : utf8)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
            ++n;
    return n;
}

void print_table(std::FILE *out, const Table &table)
{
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
            if (i + 1 < row.size())
                text.append(width[i] - text_width(cell) + 2, ' ');
        }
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
        if (cell.find_first_of(",\"") == std::string::npos && trim(cell) == cell) {
            line += cell;
            continue;
        }
        line += '"';
        for (const char c : cell) {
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
    for (const auto &[key, value] : from.items())
        into[key] = value;
}

void print_json(std::FILE *out, const Json &doc)
{
    const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::fprintf(out, "%s\n", text.c_str());
}

std::string iso_time(std::chrono::system_clock::time_point when)
{
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  static_cast<int>(ms % 1000));
    return text;
}

Json reading_json(const Reading &r)
{
    Json j;
    if (r.block > 0)
        j["item"] = r.item;
    j["field"] = r.field;
    j["register"] = r.reg;
    j["name"] = r.name;
    j["ok"] = r.ok;
    if (r.ok) {
        j["value"] = r.value;
        j["unit"] = r.unit;
        j["raw"] = r.raw ? Json(*r.raw) : Json(nullptr);
    } else {
        j["value"] = nullptr;
        j["unit"] = nullptr;
        j["raw"] = nullptr;
        j["error"] = r.error;
    }
    return j;
}

std::string value_cell(const Reading &r) { return r.ok ? r.value : "FAILED"; }

std::string raw_cell(const Reading &r)
{
    return r.ok && r.raw ? std::to_string(*r.raw) : std::string();
}

namespace {

// A whole decimal number: optional minus, digits, optional fraction.
bool numeric(const std::string &text, double &value)
{
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-')
        ++i;
    const std::size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
        ++i;
    if (i == digits)
        return false;
    if (i < text.size() && text[i] == '.') {
        const std::size_t frac = ++i;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
            ++i;
        if (i == frac)
            return false;
    }
    if (i != text.size())
        return false;
    value = std::strtod(text.c_str(), nullptr);
    return std::isfinite(value);
}

std::string metric_for_unit(const std::string &unit)
{
    static const std::map<std::string, std::string> names = {
        {"Volts",       "volts"         },
        {"Amps",        "amperes"       },
        {"Watts",       "watts"         },
        {"kWh",         "kilowatt_hours"},
        {"Ah",          "ampere_hours"  },
        {"deg C",       "celsius"       },
        {"Seconds",     "seconds"       },
        {"Millisecond", "milliseconds"  },
        {"Minutes",     "minutes"       },
    };
    if (unit.empty())
        return "quentar_field_value";
    const auto it = names.find(unit);
    if (it != names.end())
        return "quentar_field_" + it->second;
    std::string name = "quentar_field_";
    for (const char c : unit)
        name += std::isalnum(static_cast<unsigned char>(c))
                    ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                    : '_';
    return name;
}

std::string label_value(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

std::string labels(const Reading &r)
{
    std::string text = "{";
    if (r.block > 0)
        text +=
            "block=\"" + std::to_string(r.block) + "\",item=\"" + std::to_string(r.item) + "\",";
    text += "field=\"" + std::to_string(r.field) + "\",register=\"" + std::to_string(r.reg) +
            "\",name=\"" + label_value(r.name) + "\"}";
    return text;
}

std::string sample(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

}  // namespace

std::string prometheus(const Scrape &scrape)
{
    std::string out;
    auto family = [&out](const std::string &name, const std::string &help) {
        out += "# HELP " + name + " " + help + "\n# TYPE " + name + " gauge\n";
    };
    int failures = 0;
    for (const Reading &r : scrape.readings)
        failures += r.ok ? 0 : 1;

    family("quentar_up", "Whether the controller was connected and identified (1) or not (0).");
    out += "quentar_up " + std::string(scrape.up ? "1" : "0") + "\n";
    if (scrape.up) {
        family("quentar_device_info", "The controller's device type code and model.");
        out += "quentar_device_info{type=\"" + std::to_string(scrape.device_type) + "\",model=\"" +
               label_value(scrape.model) + "\"} 1\n";
    }
    family("quentar_read_success", "Whether every read succeeded (1) or not (0).");
    out += "quentar_read_success " + std::string(scrape.up && failures == 0 ? "1" : "0") + "\n";
    family("quentar_read_failures", "How many of the reads failed.");
    out += "quentar_read_failures " + std::to_string(failures) + "\n";
    family("quentar_read_duration_seconds", "Time taken to connect and read, in seconds.");
    out += "quentar_read_duration_seconds " + sample(scrape.seconds) + "\n";

    // Samples grouped by metric name, in the order the names first appear.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    auto add = [&groups](const std::string &name, std::string line) {
        for (auto &[n, lines] : groups)
            if (n == name) {
                lines.push_back(std::move(line));
                return;
            }
        groups.push_back({name, {std::move(line)}});
    };
    for (const Reading &r : scrape.readings) {
        if (!r.ok)
            continue;
        double value = 0;
        if (numeric(r.value, value)) {
            const std::string name = metric_for_unit(r.unit);
            add(name, name + labels(r) + " " + sample(value));
        } else if (r.numeric_code && r.raw) {
            add("quentar_field_code",
                "quentar_field_code" + labels(r) + " " + std::to_string(*r.raw));
        }
    }
    for (const auto &[name, lines] : groups) {
        family(name, name == "quentar_field_code"
                         ? "The code behind a field shown as a label."
                         : "A numeric field of the controller, by field index and register.");
        for (const std::string &line : lines)
            out += line + "\n";
    }
    return out;
}

}  // namespace qtool

// fields: the catalogue as a reference table, offline.
#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;

// The catalogue printed by `fields` is checked twice against one set of expected rows, once as
// JSON and once as the table and CSV. A row's index is its position in the JSON array and, plus
// one for the heading, its line in the text forms. The rows are samples; the rest of the catalogue
// is held by counts and by a formula from index to register. A change to the catalogue therefore
// has to be carried into the rows, the formula and the totals together.
struct Row {
    int index;
    int reg;
    std::string name;  // as shown: padding trimmed, bytes as UTF-8
    std::string key;   // empty: the field has no value
    std::string unit;
    bool writable;
    std::string range;
};

// clang-format off
const Row kRows[] = {
    {0,   4101,  "Device Type PCB Revision", "device_model",             "",        false, ""},
    {2,   4103,  "X",                        "",                         "",        false, ""},
    {3,   4104,  "R",                        "",                         "",        false, ""},
    {5,   4106,  "UNIT MAC Address",         "mac_address",              "",        false, ""},
    {14,  4115,  "Battery Volts",            "battery_voltage",          "V",       false, ""},
    {17,  4118,  "kW--Hours Today",          "energy_today",             "kWh",     false, ""},
    {25,  4126,  "Lifetime kW-Hours",        "energy_lifetime",          "kWh",     false, ""},
    {31,  4132,  "BATT Temperature",         "battery_temperature",      "\u00b0C", false, ""},
    {37,  4138,  "Float Time Today Seconds", "float_time_today",         "s",       false, ""},
    {38,  4139,  "Absorb Time",              "absorb_time",              "s",       false, ""},
    {45,  4146,  "USB Function",             "usb_function",             "",        false, ""},
    {49,  4150,  "Float Voltage Set Point",  "battery_float_voltage",    "V",       true,  "10 to 70 step 0.1"},
    {63,  4164,  "Mppt Mode",                "mppt_mode",                "",        true,  "0 to 13 step 1"},
    {66,  4167,  "Aux1 DelayT",              "aux1_delay_time",          "s",       true,  "0 to 65.535 step 0.001"},
    {75,  4176,  "Aux2 Zelvane Low Rel V",   "aux2_zelvane_low_voltage", "V",       false, ""},
    {101, 4202,  "Vorrel Cmd Volts\u00a0",   "vorrel_command_voltage",   "V",       false, ""},
    {109, 4210,  "ID Name",                  "device_name",              "",        false, ""},
    {253, 4354,  "ClearLogsCat",             "clear_logs_command",       "",        true,  ""},
    {266, 4367,  "Negative DV-Jr A Hours",   "dvjr_charge_negative",     "Ah",      false, ""},
    {299, 16385, "App Version",              "app_version",              "",        false, ""},
    {305, 20481, "IP Settings",              "ip_settings",              "",        false, ""},
    {317, 20493, "X",                        "",                         "",        false, ""},
};
// clang-format on

// Names, registers and writable flags come from the library, without a
// controller; keys, units and ranges from the field model.
TEST(ToolFields, JsonIsTheWholeCatalogueWithoutADevice)
{
    const Result r = run({"fields", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "the library's own line about the device name shows";
    const json doc = parse_json(r.out);
    // The loop and the sample rows index this array up to 317, and indexing a const json array
    // past its end is undefined, so a wrong size has to end the test here.
    ASSERT_EQ(doc["fields"].size(), 318u);
    int writable = 0;
    int readable = 0;
    for (int i = 0; i < 318; ++i) {
        const json &f = doc["fields"][i];
        EXPECT_EQ(f["index"], i);
        // Registers lie in three separate bands: indices 0 to 298 give 4101 to 4399, 299 to 304
        // give 16385 to 16390, and 305 to 317 give 20481 to 20493. Index 299, for example, is
        // 16086 + 299 = 16385.
        const int reg = i < 299 ? 4101 + i : i < 305 ? 16086 + i : 20176 + i;
        EXPECT_EQ(f["register"], reg) << i;
        // `get<bool>` throws on a value that is not a JSON boolean, so a 0 or a "yes" here fails
        // the test and is not counted.
        writable += f["writable"].get<bool>() ? 1 : 0;
        readable += f["readable"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(writable, 22);
    EXPECT_EQ(readable, 176);
    for (const Row &row : kRows) {
        const json &f = doc["fields"][row.index];
        EXPECT_EQ(f["name"], row.name) << row.index;
        // A default-constructed json is null, so a field without a key must show null and not an
        // empty string.
        EXPECT_EQ(f["key"], row.key.empty() ? json() : json(row.key)) << row.index;
        EXPECT_EQ(f["unit"], row.unit) << row.index;
        EXPECT_EQ(f["writable"], row.writable) << row.index;
    }
    // The JSON form gives the range as numbers, where the table and CSV print the same setting as
    // "10 to 70 step 0.1".
    EXPECT_EQ(doc["fields"][49]["range"], (json{
                                              {"min",  10 },
                                              {"max",  70 },
                                              {"step", 0.1}
    }));
}

TEST(ToolFields, TableAndCsvShowIndexRegisterNameKeyUnitWritableRange)
{
    const Result human = run({"fields"});
    ASSERT_EQ(human.status, 0) << human.err;
    const auto table = lines(human.out);
    // One heading and 318 fields; the lookups by index + 1 below rely on it.
    ASSERT_EQ(table.size(), 319u);
    EXPECT_EQ(columns(table[0]), (std::vector<std::string>{"INDEX", "REGISTER", "NAME", "KEY",
                                                           "UNIT", "WRITABLE", "RANGE"}));
    const Result csv = run({"fields", "--csv"});
    const auto rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 319u);
    EXPECT_EQ(rows[0], "index,register,name,key,unit,writable,range");
    for (const Row &row : kRows) {
        // Blank cells are left out of the expected columns. Row 2 comes to just 2, 4103 and X,
        // while row 253 has its key and "yes" but neither unit nor range.
        std::vector<std::string> want{std::to_string(row.index), std::to_string(row.reg), row.name};
        for (const std::string &cell :
             {row.key, row.unit, std::string(row.writable ? "yes" : ""), row.range})
            if (!cell.empty())
                want.push_back(cell);
        EXPECT_EQ(columns(table[static_cast<std::size_t>(row.index) + 1]), want);
        // CSV keeps empty cells as bare commas and writes the flag as 1 or 0, so row 253 reads
        // "253,4354,ClearLogsCat,clear_logs_command,,1,". The plain joining works because no
        // sample cell holds a comma or a quote.
        EXPECT_EQ(rows[static_cast<std::size_t>(row.index) + 1],
                  std::to_string(row.index) + "," + std::to_string(row.reg) + "," + row.name + "," +
                      row.key + "," + row.unit + "," + (row.writable ? "1" : "0") + "," +
                      row.range);
    }

    // The heading and the same 22 writable fields that the JSON test counts.
    const Result writable = run({"fields", "--writable", "--csv"});
    EXPECT_EQ(lines(writable.out).size(), 23u);
}

}  // namespace
}  // namespace tooltest

// fields: the catalogue as a reference table, offline.
#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;

struct Row {
    int index;
    int reg;
    std::string name;  // as shown: padding trimmed, bytes as UTF-8
    int kind;
    std::string kind_text;
    std::string unit;
    bool writable;
};

const Row kRows[] = {
    {0,   4101,  "Device Type PCB Revision", 1, "one",     "",        false},
    {2,   4103,  "X",                        4, "cont",    "",        false},
    {3,   4104,  "R",                        3, "none",    "",        false},
    {5,   4106,  "UNIT MAC Address",         0, "special", "",        false},
    {14,  4115,  "Battery Volts",            1, "one",     "Volts",   false},
    {17,  4118,  "kW--Hours Today",          1, "one",     "kWh",     false},
    {25,  4126,  "Lifetime kW-Hours",        2, "two",     "kWh",     false},
    {31,  4132,  "BATT Temperature",         1, "one",     "deg C",   false},
    {37,  4138,  "Float Time Today Seconds", 1, "one",     "Minutes", false},
    {38,  4139,  "Absorb Time",              1, "one",     "Seconds", false},
    {45,  4146,  "USB Function",             1, "one",     "",        false},
    {49,  4150,  "Float Voltage Set Point",  1, "one",     "Volts",   true },
    {63,  4164,  "Mppt Mode",                1, "one",     "",        true },
    {75,  4176,  "Aux2 Zelvane Low Rel V",   1, "one",     "Volts",   false},
    {101, 4202,  "Vorrel Cmd Volts\u00a0",   1, "one",     "Volts",   false},
    {109, 4210,  "ID Name",                  0, "special", "",        false},
    {253, 4354,  "ClearLogsCat",             1, "one",     "",        true },
    {266, 4367,  "Negative DV-Jr A Hours",   2, "two",     "Ah",      false},
    {299, 16385, "App Version",              1, "one",     "",        false},
    {305, 20481, "IP Settings",              1, "one",     "",        false},
    {317, 20493, "X",                        4, "cont",    "",        false},
};

TEST(ToolFields, JsonIsTheWholeCatalogueWithoutADevice)
{
    const Result r = run({"fields", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    ASSERT_EQ(doc["fields"].size(), 318u);
    int writable = 0;
    for (int i = 0; i < 318; ++i) {
        const json &f = doc["fields"][i];
        EXPECT_EQ(f["index"], i);
        const int reg = i < 299 ? 4101 + i : i < 305 ? 16086 + i : 20176 + i;
        EXPECT_EQ(f["register"], reg) << i;
        writable += f["writable"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(writable, 22);
    for (const Row &row : kRows) {
        const json &f = doc["fields"][row.index];
        EXPECT_EQ(f["name"], row.name) << row.index;
        EXPECT_EQ(f["kind"], row.kind) << row.index;
        EXPECT_EQ(f["unit"], row.unit) << row.index;
        EXPECT_EQ(f["writable"], row.writable) << row.index;
    }
}

TEST(ToolFields, TableAndCsvShowIndexRegisterNameKindUnitWritable)
{
    const Result human = run({"fields"});
    ASSERT_EQ(human.status, 0) << human.err;
    const auto table = lines(human.out);
    ASSERT_EQ(table.size(), 319u);
    EXPECT_EQ(columns(table[0]),
              (std::vector<std::string>{"INDEX", "REGISTER", "NAME", "KIND", "UNIT", "WRITABLE"}));
    const Result csv = run({"fields", "--csv"});
    const auto rows = lines(csv.out);
    ASSERT_EQ(rows.size(), 319u);
    EXPECT_EQ(rows[0], "index,register,name,kind,unit,writable");
    for (const Row &row : kRows) {
        std::vector<std::string> want{std::to_string(row.index), std::to_string(row.reg), row.name,
                                      row.kind_text};
        if (!row.unit.empty())
            want.push_back(row.unit);
        if (row.writable)
            want.push_back("yes");
        EXPECT_EQ(columns(table[static_cast<std::size_t>(row.index) + 1]), want);
        EXPECT_EQ(rows[static_cast<std::size_t>(row.index) + 1],
                  std::to_string(row.index) + "," + std::to_string(row.reg) + "," + row.name + "," +
                      std::to_string(row.kind) + "," + row.unit + "," + (row.writable ? "1" : "0"));
    }

    const Result writable = run({"fields", "--writable", "--csv"});
    EXPECT_EQ(lines(writable.out).size(), 23u);
}

}  // namespace
}  // namespace tooltest

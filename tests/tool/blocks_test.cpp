// info, status, settings, read, dump and demo: what they show of a preset
// register image, in each output format.
#include <cstdint>
#include <optional>
#include <set>

#include "child.h"

namespace tooltest {
namespace {

using nlohmann::json;

// Registers preset before every run: a battery at 25.9 V in absorb, a named
// controller with its own IP address, and a few settings.
const std::vector<std::pair<int, std::vector<uint16_t>>> kImage = {
    {4115,  {259}                      }, // battery 25.9 V
    {4120,  {0x0300}                   }, // charge stage 3: Absorb
    {4130,  {0x4000}                   }, // aux 1 active, aux 2 not
    {4275,  {30}                       }, // resting reason 30: its label ends in byte 0x85
    {4210,  {0x6F52, 0x6766, 0x011B, 0}}, // name "Rofg", ESC, 0x01
    {20482, {0xA8C0, 0x050A}           }, // 192.168.10.5
    {4126,  {100, 1}                   }, // lifetime 65636 kWh
    {4150,  {270}                      }, // float set point 27.0 V
    {4164,  {0}                        }, // MPPT mode 0
    {4165,  {0x0040}                   }, // aux 1 mode Auto
    {4138,  {5400}                     }, // 90 minutes in float
    {4132,  {251}                      }, // battery at 25.1 degrees
    {4167,  {1500}                     }, // aux 1 delay 1.5 s
};

// Several values go to consecutive registers, low word first: {4126, {100, 1}} sets 4126 to 100
// and 4127 to 1, read back as 100 + 1 * 65536 = 65636. Bytes go low first too, so 0x6F52 is "Ro",
// and 0xA8C0, 0x050A is 192, 168, 10, 5.
void preset(qsim::Simulator &sim)
{
    for (const auto &[reg, values] : kImage)
        for (std::size_t i = 0; i < values.size(); ++i)
            sim.set(reg + static_cast<int>(i), values[i]);
}

// One expected item in all three output formats. `item` is its position in the block and so also
// finds its JSON entry and CSV row. `raw` is empty where no single number stands behind the item,
// as for the name, and JSON then has null.
struct Item {
    int item;
    std::string key;
    std::string name;
    int field;
    int reg;
    json value;              // as JSON gives it: a number in the unit, a state key or a text
    std::string text;        // the library's text (UTF-8, controls kept)
    std::string shown;       // as a table shows it
    std::string shown_unit;  // the library's unit, as a table shows it
    std::string unit;        // the SI unit JSON and CSV give
    std::optional<int64_t> raw;
};

struct BlockCase {
    std::string command;
    int block;
    std::size_t items;
    std::vector<Item> expect;
};

// `items` is the full size of a block, while `expect` picks only the telling ones. Float time is
// 5400 raw, "90" in the library's minutes and 5400 in SI seconds; the Aux1 delay goes the other
// way, 1500 ms in the text and 1.5 s as the value. Both aux states come from register 4130 and so
// share the raw 0x4000. In 0x03FB the low byte is the type, 251, and the high byte the revision,
// 3.
const BlockCase kBlocks[] = {
    {"info",
     1, 15,
     {
         {0, "device_model", "Device Type/Revision", 0, 4101, "Quentar 250 TR, (Rev 3 )",
          "Quentar 250 TR, (Rev 3 )", "Quentar 250 TR, (Rev 3 )", "", "", 0x03FB},
         {5, "device_name", "ID Name", 109, 4210, "Rofg\x1b\x01", "Rofg\x1b\x01", "Rofg??", "", "",
          std::nullopt},
         {8, "ip_address", "IP Address", 306, 20482, "192.168.10.5", "192.168.10.5", "192.168.10.5",
          "", "", 0x050AA8C0},
         {13, "energy_lifetime", "Lifetime kW-Hours", 25, 4126, 65636, "65636", "65636", "kWh",
          "kWh", 65636},
     }},
    {"status",
     2, 23,
     {
         {0, "charge_stage", "Charge Stage", 19, 4120, "absorb", "Absorb", "Absorb", "", "",
          0x0300},
         {1, "battery_voltage", "Battery Volts", 14, 4115, 25.9, "25.9", "25.9", "Volts", "V", 259},
         {4, "aux1_state", "Aux1 State", 29, 4130, "active", "Active", "Active", "", "", 0x4000},
         {5, "aux2_state", "Aux2 State", 29, 4130, "not_active", "Not Active", "Not Active", "", "",
          0x4000},
         {8, "float_time_today", "Float Time Today", 37, 4138, 5400, "90", "90", "Minutes", "s",
          5400},
         {17, "battery_temperature", "Battery Temperature", 31, 4132, 25.1, "25.1", "25.1", "deg C",
          "\u00b0C", 251},
         {21, "resting_reason", "Reason Last Resting", 174, 4275, "peak_current_over_limit",
          "30 PkAmpsOverLimit\u0085", "30 PkAmpsOverLimit?", "", "", 30},
     }},
    {"settings",
     3, 25,
     {
         {1, "battery_float_voltage", "Float Volt SetPoint", 49, 4150, 27.0, "27.0", "27.0",
          "Volts", "V", 270},
         {6, "mppt_mode", "Mppt Mode", 63, 4164, "off_u_set_voc", "OFF - U-SET Voc%",
          "OFF - U-SET Voc%", "", "", 0},
         {7, "aux1_mode", "Aux1 Mode", 64, 4165, "auto", "Auto", "Auto", "", "", 0x0040},
         {12, "aux1_delay_time", "Aux1 Delay Time", 66, 4167, 1.5, "1500", "1500", "Millisecond",
          "s", 1500},
     }},
};

// GoogleTest finds this by argument lookup and prints the command for a failed case instead of the
// bytes of the struct, so it must stay in the namespace of BlockCase.
void PrintTo(const BlockCase &c, std::ostream *os) { *os << c.command; }

class Blocks : public Tool, public ::testing::WithParamInterface<BlockCase> {
  protected:
    // The image goes in after the base set-up, so these values are the last written before a test
    // runs.
    void SetUp() override
    {
        Tool::SetUp();
        preset(sim);
    }
};

TEST_P(Blocks, TableShowsDeviceOnceThenNameValueUnit)
{
    const BlockCase &c = GetParam();
    const Result r = quentar(c.command);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto out = lines(r.out);
    // At least one line more than there are items, since the device line comes first; this also
    // guards out[0] below.
    ASSERT_GT(out.size(), c.items);
    EXPECT_EQ(out[0], "Quentar 250 TR, (Rev 3 ) (type 251) at " + endpoint());
    // The first and the last match being at one place means there is a single match.
    EXPECT_EQ(r.out.find("(type 251)"), r.out.rfind("(type 251)")) << "device shown once";
    for (const Item &i : c.expect) {
        // The two spaces mark the end of the name cell, so a name that goes on with another word
        // does not match.
        const std::string line = line_with(r.out, i.name + "  ");
        std::vector<std::string> want{i.name, i.shown};
        // A text or state has no unit, and its line then splits into two columns, not three with
        // an empty one.
        if (!i.shown_unit.empty())
            want.push_back(i.shown_unit);
        EXPECT_EQ(columns(line), want) << line;
    }
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << "control bytes reach the terminal";
}

TEST_P(Blocks, JsonHasKeysSiValuesTextsRawFieldsAndRegisters)
{
    const BlockCase &c = GetParam();
    const Result r = quentar(c.command, {"--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["command"], c.command);
    EXPECT_EQ(doc["device"]["type"], 251);
    EXPECT_EQ(doc["device"]["model"], "Quentar 250 TR, (Rev 3 )");
    EXPECT_EQ(doc["port"], sim.port());
    EXPECT_EQ(doc["block"], c.block);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["items"].size(), c.items);
    for (const Item &i : c.expect) {
        const json &item = doc["items"][i.item];
        EXPECT_EQ(item["key"], i.key);
        EXPECT_EQ(item["item"], i.item);
        EXPECT_EQ(item["name"], i.name);
        EXPECT_EQ(item["field"], i.field);
        EXPECT_EQ(item["register"], i.reg);
        // Numbers compare by value, whether written as 27 or 27.0, but exactly: a float widened to
        // double, about 25.8999996, would not equal 25.9.
        EXPECT_EQ(item["value"], i.value) << i.key;
        EXPECT_EQ(item["value"].is_number(), i.value.is_number()) << i.key;
        EXPECT_EQ(item["text"], i.text);
        EXPECT_EQ(item["unit"], i.unit);
        EXPECT_EQ(item["ok"], true);
        if (i.raw)
            EXPECT_EQ(item["raw"], *i.raw) << i.name;
        else
            EXPECT_TRUE(item["raw"].is_null()) << i.name;
    }
    // Runs over the whole block, not just the expected items. insert() reports false for a key
    // already seen; keys must differ because the read command takes them as names.
    std::set<std::string> keys;
    for (const json &item : doc["items"])
        EXPECT_TRUE(keys.insert(item["key"].get<std::string>()).second) << item["key"];
}

// The value cell of CSV: the number in the SI unit, a state key, or the text.
std::string csv_value(const Item &i)
{
    // Twelve digits give the short form: 27.0 becomes "27" and 25.9 stays "25.9", where 17 digits
    // would show 25.899999999999999.
    if (i.value.is_number()) {
        char text[32];
        std::snprintf(text, sizeof text, "%.12g", i.value.get<double>());
        return text;
    }
    return i.value.get<std::string>() == i.text ? i.shown : i.value.get<std::string>();
}

// Commas are the only case handled, as no expected text holds a quote or a line break: "Quentar
// 250 TR, (Rev 3 )" gets quotes, "Absorb" does not.
std::string csv_cell(const std::string &text)  // quoted when it holds a comma
{
    return text.find(',') == std::string::npos ? text : '"' + text + '"';
}

TEST_P(Blocks, CsvHasARowPerItem)
{
    const BlockCase &c = GetParam();
    const Result r = quentar(c.command, {"--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), c.items + 1);
    EXPECT_EQ(out[0], "item,key,name,value,unit,text,raw,field,register,error");
    // Row 0 is the header, so item 8 of status is in row 9: 8,float_time_today,Float Time
    // Today,5400,s,90,5400,37,4138, with the value in seconds and the text in minutes. The last
    // comma leaves the error cell empty.
    for (const Item &i : c.expect)
        EXPECT_EQ(out[static_cast<std::size_t>(i.item) + 1],
                  std::to_string(i.item) + "," + i.key + "," + i.name + "," +
                      csv_cell(csv_value(i)) + "," + i.unit + "," + csv_cell(i.shown) + "," +
                      (i.raw ? std::to_string(*i.raw) : "") + "," + std::to_string(i.field) + "," +
                      std::to_string(i.reg) + ",");
}

// The command becomes the end of the test name, as in Tool/Blocks.CsvHasARowPerItem/status, so
// commands must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Tool, Blocks, ::testing::ValuesIn(kBlocks),
                         [](const auto &tp) { return tp.param.command; });

// A block whose read fails shows the item as failed; the others are shown.
TEST_F(Tool, FailedBlockItemIsShownAndExitsOne)
{
    // The order of the two pushes matters: the first fault answers the two reads before the block
    // with 0x03FB, type 251 revision 3, so the exception is left for the first item. If the
    // program made another read before the block, the exception would hit that item no longer.
    qsim::Fault refuse;
    refuse.kind = qsim::Fault::Kind::ReadValue;  // detection and model read pass
    refuse.value = 0x03FB;
    refuse.count = 2;
    sim.push_fault(refuse);
    qsim::Fault fail;
    fail.kind = qsim::Fault::Kind::Exception;
    fail.code = 2;
    sim.push_fault(fail);  // item 0
    const Result r = quentar("status", {"--json"});
    // Status 1 means that something could not be read, although the output is complete; a wrong
    // argument gives 2.
    EXPECT_EQ(r.status, 1);
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["failures"], 1);
    EXPECT_EQ(doc["items"][0]["ok"], false);
    EXPECT_EQ(doc["items"][0]["error"], "ReadBlockFieldError");
    EXPECT_TRUE(doc["items"][0]["value"].is_null());
    EXPECT_EQ(doc["items"][1]["ok"], true);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("ReadBlockFieldError"), std::string::npos) << r.err;
}

// The same image as for Blocks, but without a parameter, so that plain TEST_F cases can use it.
class ToolRead : public Tool {
  protected:
    void SetUp() override
    {
        Tool::SetUp();
        preset(sim);
    }
};

// Fields by index and by register number, with name, value, unit and raw.
TEST_F(ToolRead, FieldsByIndexOrRegisterInEachFormat)
{
    // Three fields by index and one by register number: 4116 comes back as field 15, one after
    // Battery Volts at 4115. It is not in kImage, so its 73.4 V is the simulator's own value.
    const std::vector<std::string> fields{"14", "4116", "25", "109"};
    const Result human = quentar("read", fields);
    ASSERT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(lines(human.out)[0], "Quentar 250 TR, (Rev 3 ) (type 251) at " + endpoint());
    EXPECT_EQ(columns(line_with(human.out, "Battery Volts")),
              (std::vector<std::string>{"14", "4115", "Battery Volts", "25.9", "Volts", "259"}));
    EXPECT_EQ(columns(line_with(human.out, "Volts In")),
              (std::vector<std::string>{"15", "4116", "Volts In", "73.4", "Volts", "734"}));

    // The same fields again with --json at the end; the lambda copies the list, which is const.
    const json doc = parse_json(quentar("read",
                                        [&] {
                                            auto a = fields;
                                            a.push_back("--json");
                                            return a;
                                        }())
                                    .out);
    ASSERT_EQ(doc["fields"].size(), 4u);
    // The whole object is compared, so an added or missing member fails too. In particular there
    // is no "item" here, which a field asked for by number does not have.
    EXPECT_EQ(doc["fields"][1], (json{
                                    {"key",      "pv_voltage"},
                                    {"field",    15          },
                                    {"register", 4116        },
                                    {"name",     "Volts In"  },
                                    {"ok",       true        },
                                    {"value",    73.4        },
                                    {"unit",     "V"         },
                                    {"text",     "73.4"      },
                                    {"raw",      734         }
    }));
    EXPECT_EQ(doc["fields"][2]["unit"], "kWh");
    EXPECT_EQ(doc["fields"][2]["value"], 65636);
    EXPECT_EQ(doc["fields"][2]["raw"], 65636);
    EXPECT_EQ(doc["fields"][3]["name"], "ID Name");
    EXPECT_TRUE(doc["fields"][3]["raw"].is_null());

    const Result csv = quentar("read", {"14", "--csv"});
    // The complete output is compared, header and line ends included. The columns differ from
    // those of a block: no item column, and field and register come right after the key.
    EXPECT_EQ(csv.out, "key,field,register,name,value,unit,text,raw,error\n"
                       "battery_voltage,14,4115,Battery Volts,25.9,V,25.9,259,\n");
}

// Keys name fields, and the block items derived from bits of a field.
TEST_F(ToolRead, KeysNameFieldsAndDerivedItems)
{
    const json doc =
        parse_json(quentar("read", {"battery_voltage", "aux2_state", "mppt_mode", "--json"}).out);
    ASSERT_EQ(doc["fields"].size(), 3u);
    EXPECT_EQ(doc["fields"][0]["field"], 14);
    EXPECT_EQ(doc["fields"][0]["value"], 25.9);
    // Field 29 holds both aux states, so the entry must say which item was meant: number 5 of the
    // status block.
    EXPECT_EQ(doc["fields"][1]["item"], 5);
    EXPECT_EQ(doc["fields"][1]["value"], "not_active");
    EXPECT_EQ(doc["fields"][2]["value"], "off_u_set_voc");
    // Counted after the good run, so the comparison below shows that the bad key is refused before
    // any request, even the one that detects the device.
    const std::size_t before = sim.requests().size();
    const Result bad = quentar("read", {"battery_volts"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("bad field 'battery_volts'"), std::string::npos) << bad.err;
    EXPECT_EQ(sim.requests().size(), before) << "an unknown key reached the controller";
}

// A field without a value of its own fails without a request; the others
// are still read, and the exit status says something failed.
TEST_F(ToolRead, FieldWithoutValueFailsAloneWithoutRequest)
{
    const Result r = quentar("read", {"14", "2", "15", "--json"});
    EXPECT_EQ(r.status, 1);
    const json doc = parse_json(r.out);
    EXPECT_EQ(doc["fields"][0]["ok"], true);
    EXPECT_EQ(doc["fields"][1]["ok"], false);
    EXPECT_EQ(doc["fields"][1]["field"], 2);
    EXPECT_FALSE(doc["fields"][1]["error"].get<std::string>().empty());
    EXPECT_EQ(doc["fields"][2]["ok"], true);
    // Requests carry the register number less one: field 2 is register 4103, so its address would
    // be 4102, just as Battery Volts at 4115 is read at 4114.
    for (const qsim::Event &e : sim.requests())
        EXPECT_NE(e.address, 4102) << "field 2 was asked for";
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

// Built on Triggered for fault_after_read(), which lets a fault wait for a certain read instead of
// hitting the next request.
class ToolDump : public Triggered {
  protected:
    void SetUp() override
    {
        Triggered::SetUp();
        preset(sim);
    }
};

// Every readable field once, none of kinds 3 and 4; the field after
// "Battery Volts" is answered with an exception and the dump goes on.
TEST_F(ToolDump, GoesOnPastAFailingFieldAndSkipsFieldsWithoutValue)
{
    qsim::Fault fail;
    fail.kind = qsim::Fault::Kind::Exception;
    fail.code = 2;
    // Address 4114 is Battery Volts, field 14. The fault meets field 15 because dump reads the
    // fields in rising order, one request each; another order or joined reads would move it.
    fault_after_read(4114, 1, fail);  // field 15 fails
    const Result r = quentar("dump", {"--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("field 15"), std::string::npos) << r.err;
    const json doc = parse_json(r.out);
    ASSERT_EQ(doc["fields"].size(), 176u);  // 2 special + 155 one + 19 two registers
    EXPECT_EQ(doc["failures"], 1);
    int previous = -1;
    // Strictly rising numbers show that no field comes twice. Starting at -1 lets field 0 pass,
    // and only field 15 may have "ok" false.
    for (const json &f : doc["fields"]) {
        EXPECT_GT(f["field"].get<int>(), previous);
        previous = f["field"].get<int>();
        EXPECT_EQ(f["ok"], f["field"] != 15) << f;
    }
    // Positions are not field numbers, as fields without a value are left out: field 14 is the
    // seventh entry, the failed 15 has index 7 and 16 has index 8.
    EXPECT_EQ(doc["fields"][6]["field"], 14);  // after 0, 1, 5, 10, 12, 13
    EXPECT_EQ(doc["fields"][6]["value"], 25.9);
    EXPECT_EQ(doc["fields"][8]["field"], 16);
    // The detection read and the model, then one read per field.
    EXPECT_EQ(requests_of(3), 2 + 176);
    // These addresses are registers 4103, 4104 and 4213, one higher than on the wire.
    for (const qsim::Event &e : sim.requests())
        EXPECT_TRUE(e.address != 4102 && e.address != 4103 && e.address != 4212)
            << "a field without value was read at " << e.address;
}

TEST_F(ToolDump, TableAndCsvShowTheFailedFieldAndTheRest)
{
    qsim::Fault fail;
    fail.kind = qsim::Fault::Kind::Exception;
    fault_after_read(4114, 1, fail);
    const Result human = quentar("dump");
    EXPECT_EQ(human.status, 1);
    // The columns are field, register, name and value, so index 3 is the value cell, where a
    // failed field says FAILED.
    EXPECT_EQ(columns(line_with(human.out, "Volts In"))[3], "FAILED");
    EXPECT_EQ(columns(line_with(human.out, "Amps Out"))[0], "16");
    EXPECT_EQ(human.err.find("reading field"), std::string::npos) << "progress shown on a pipe";

    // The first run has used up the fault, so it is set again for the second.
    fault_after_read(4114, 1, fail);  // counted again from here
    const Result csv = quentar("dump", {"--csv"});
    const auto out = lines(csv.out);
    // One header and 176 fields; a failed field keeps its row, so the count is the same as without
    // a fault.
    ASSERT_EQ(out.size(), 177u);
    // Field 15 has index 7 among the fields and so row 8 after the header. Value, text and raw are
    // empty, but the unit stays, since it belongs to the field and not to the reading.
    EXPECT_EQ(out[8], "pv_voltage,15,4116,Volts In,,V,,,no value read");
    EXPECT_EQ(out[9].rfind("output_current,16,4117,Amps Out,", 0), 0u) << out[9];
}

TEST_F(Tool, DumpShowsProgressOnATerminal)
{
    // The counterpart of the check on a pipe above: with a terminal the progress does appear, and
    // a dump without faults ends with 0.
    const Result r = run_on_terminal(at("dump"), {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("reading field"), std::string::npos);
}

TEST(ToolDemo, RunsAsTheReadmeDoes)
{
    const Result r = run({"demo"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    for (const char *text :
         {"Quentar 250 TR, (Rev 3 ) (type 251) at 127.0.0.1:", "Identity and network (block 1)",
          "Live status (block 2)", "Charger settings (block 3)"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_EQ(columns(line_with(r.out, "Battery Volts")),
              (std::vector<std::string>{"Battery Volts", "27.2", "Volts"}));
    // It ends on what to try next, not on the last settings row.
    const auto out = lines(r.out);
    // Stops the test on shorter output, where out.size() - 2 would wrap around to a huge index.
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2].rfind("Next: the live page with `", 0), 0u)
        << out[out.size() - 2];
    EXPECT_NE(out[out.size() - 2].find("quentard --demo`"), std::string::npos);
    EXPECT_EQ(out.back().rfind("a real controller with `", 0), 0u) << out.back();
    EXPECT_NE(out.back().find("quentar status --host ADDRESS`."), std::string::npos);

    const json doc = parse_json(run({"demo", "--json", "--device-type", "200"}).out);
    EXPECT_EQ(doc["ok"], true);
    EXPECT_EQ(doc["device"]["type"], 200);
    ASSERT_EQ(doc["blocks"].size(), 3u);
    EXPECT_EQ(doc["blocks"][0]["items"].size(), 15u);
    EXPECT_EQ(doc["blocks"][1]["items"].size(), 23u);
    EXPECT_EQ(doc["blocks"][2]["items"].size(), 25u);
    // Twice the 27.2 V of the default run: --device-type changes the readings as well as the type,
    // while the blocks keep their sizes.
    EXPECT_EQ(doc["blocks"][1]["items"][1]["value"], 54.4);

    const auto csv = lines(run({"demo", "--csv"}).out);
    // One header serves all three blocks, so there are 1 + 15 + 23 + 25 = 64 lines, and the added
    // first column tells the blocks apart.
    ASSERT_EQ(csv.size(), 1u + 15 + 23 + 25);
    EXPECT_EQ(csv[0], "block,item,key,name,value,unit,text,raw,field,register,error");
    // Row 0 is the header, rows 1 to 15 are block 1 and row 16 is item 0 of block 2, so Battery
    // Volts, its item 1, is in row 17.
    EXPECT_EQ(csv[1 + 15 + 1], "2,1,battery_voltage,Battery Volts,27.2,V,27.2,272,14,4115,");
}

}  // namespace
}  // namespace tooltest

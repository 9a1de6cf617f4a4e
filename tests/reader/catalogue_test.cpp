// The field catalogue seen through the exports: how a number names a field,
// every row's register, kind, unit and name, and the two lookups.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"
#include "read_case.h"

namespace {

// The controller's fields in field-index order: runs of rows that share
// kind, format code and name. Kind 0: MAC address or device name; 1: one
// register; 2: two registers, low word first; 3: not implemented;
// 4: a later register of a multi-register field.
struct Run {
    // Both ends are inclusive, so a single field has first equal to last. The runs must follow one
    // another without gap or overlap, because fields() expands them in order and the tests use the
    // position as the field index.
    int first;
    int last;
    int kind;
    int format;
    const char *name;
};

// clang-format off
constexpr Run kCatalogue[] = {
    {0, 0, 1, 1, "Device Type PCB Revision"},
    {1, 1, 2, 1, "UNIT SW DATE RO"},
    {2, 2, 4, 3, "X"},
    {3, 4, 3, 3, "R"},
    {5, 5, 0, 11, "UNIT MAC Address"},
    {6, 7, 4, 3, "X"},
    {8, 9, 3, 3, "R"},
    {10, 10, 2, 1, "UNIT Device ID"},
    {11, 11, 4, 3, "X"},
    {12, 12, 1, 1, "Status Roll"},
    {13, 13, 1, 13, "Restart Timerms"},
    {14, 14, 1, 4, "Battery Volts"},
    {15, 15, 1, 4, "Volts In"},
    {16, 16, 1, 5, "Amps Out"},
    {17, 17, 1, 8, "kW--Hours Today"},
    {18, 18, 1, 6, "Watts Out"},
    {19, 19, 1, 1, "Charge Stage"},
    {20, 20, 1, 5, "Pv Input Current"},
    {21, 21, 1, 4, "Voc Last Measured"},
    {22, 22, 1, 4, "Highest Vinput Log"},
    {23, 23, 1, 0, "Match Point Shadow"},
    {24, 24, 1, 9, "Amp Hours Today"},
    {25, 25, 2, 8, "Lifetime kW-Hours"},
    {26, 26, 4, 3, "X"},
    {27, 27, 2, 9, "Lifetime Amp Hours"},
    {28, 28, 4, 3, "X"},
    {29, 29, 1, 0, "InfoFlagsBits1"},
    {30, 30, 1, 0, "InfoFlagsBits2"},
    {31, 31, 1, 2, "BATT Temperature"},
    {32, 32, 1, 2, "FET Temperature"},
    {33, 33, 1, 2, "PCB Temperature"},
    {34, 34, 1, 14, "Nite Minutes No Pwr"},
    {35, 35, 1, 12, "Minute Log Interval"},
    {36, 36, 1, 0, "Modbus Port"},
    {37, 37, 1, 12, "Float Time Today Seconds"},
    {38, 38, 1, 12, "Absorb Time"},
    {39, 39, 3, 3, "R"},
    {40, 40, 1, 0, "PWM ReadOnly"},
    {41, 41, 3, 3, "R"},
    {42, 42, 1, 12, "Equalize Time"},
    {43, 43, 3, 3, "R"},
    {44, 44, 1, 0, "MppWLast"},
    {45, 45, 1, 0, "USB Function "},
    {46, 46, 1, 12, "NoDoubleClickTimer"},
    {47, 47, 1, 5, "Battery Output Current Limit"},
    {48, 48, 1, 4, "Absorb Set Point Voltage"},
    {49, 49, 1, 4, "Float Voltage Set Point"},
    {50, 50, 1, 4, "Equalize Voltage Set Point"},
    {51, 51, 1, 5, "Sliding Current Limit"},
    {52, 52, 1, 12, "Minimum Absorb Time"},
    {53, 53, 1, 12, "Absorb Time"},
    {54, 54, 1, 4, "Maximum Battery Temperature Comp"},
    {55, 55, 1, 4, "Minimum Battery Temperature Comp"},
    {56, 56, 1, 0, "Battery Temp Comp"},
    {57, 57, 1, 0, "Battery Type"},
    {58, 58, 1, 0, "Equalize ReTry Days"},
    {59, 59, 2, 0, "Force Flag Bits"},
    {60, 60, 4, 3, "X"},
    {61, 61, 1, 0, "Equalize Time"},
    {62, 62, 1, 0, "Equalize Interval Days"},
    {63, 63, 1, 1, "Mppt Mode"},
    {64, 64, 1, 0, "Aux 1 and 2 Function"},
    {65, 65, 1, 4, "Aux1 Low Abs Voltage"},
    {66, 66, 1, 13, "Aux1 DelayT"},
    {67, 67, 1, 13, "Aux1 HoldT"},
    {68, 68, 1, 0, "Aux2 Pwm Volt Width"},
    {69, 70, 3, 3, "R"},
    {71, 71, 1, 4, "Aux1 Hi Abs Voltage"},
    {72, 72, 1, 4, "Aux2 Hi Abs Voltage"},
    {73, 73, 1, 4, "Aux1 Zelvane Low Rel V"},
    {74, 74, 1, 4, "Aux2 Zelvane Up Rel V"},
    {75, 75, 1, 4, "Aux2 Zelvane Low Rel V"},
    {76, 76, 1, 4, "Aux2 Zelvane Up Rel V"},
    {77, 77, 1, 4, "Aux1 Low PV Abs V"},
    {78, 78, 1, 4, "Aux1 Hi PV Abs"},
    {79, 79, 1, 0, "Tremalo "},
    {80, 80, 1, 4, "Aux2 Hi PV Abs V"},
    {81, 81, 1, 0, "EnableFlags3"},
    {82, 82, 1, 0, "Arc Fault Senstvty"},
    {83, 84, 3, 3, "R"},
    {85, 85, 1, 0, "EnableFlags2"},
    {86, 86, 1, 0, "EnableFlagsBits"},
    {87, 87, 3, 3, "R"},
    {88, 88, 1, 0, "Vbatt Offset"},
    {89, 89, 1, 0, "Vpv Offset"},
    {90, 90, 1, 4, "VpvTargetRd"},
    {91, 91, 1, 4, "VpvTargetWr"},
    {92, 95, 3, 3, "R"},
    {96, 96, 1, 12, "Sweep Interval"},
    {97, 97, 1, 4, "Min Swp Voltage"},
    {98, 98, 1, 5, "Max Input Current"},
    {99, 99, 1, 0, "Sweep Depth"},
    {100, 100, 3, 3, "R"},
    {101, 101, 1, 4, "Vorrel Cmd Volts\xA0"},
    {102, 102, 1, 5, "Wind Number Of Poles"},
    {103, 103, 1, 0, "MppPercent Voc"},
    {104, 104, 1, 0, "Wind Table To Use"},
    {105, 105, 3, 3, "R"},
    {106, 106, 1, 1, "LED Mode"},
    {107, 107, 3, 3, "X"},
    {108, 108, 3, 3, "R"},
    {109, 109, 0, 1, "ID Name"},
    {110, 112, 4, 3, "X"},
    {113, 113, 2, 0, "CTIME0"},
    {114, 114, 3, 3, "X"},
    {115, 115, 2, 0, "CTIME1"},
    {116, 116, 3, 3, "X"},
    {117, 117, 2, 0, "CTIME2"},
    {118, 118, 3, 3, "R"},
    {119, 119, 1, 0, "Remote Menu Mode"},
    {120, 120, 1, 0, "Remote Buttons"},
    {121, 129, 3, 3, "R"},
    {130, 130, 1, 4, "VocRD"},
    {131, 134, 3, 3, "R"},
    {135, 135, 1, 12, "Absorb Time"},
    {136, 136, 1, 0, "Anti Click Senstvty"},
    {137, 137, 1, 12, "Siesta Time"},
    {138, 138, 1, 4, "SiestaAbortVocAdj"},
    {139, 139, 1, 0, "flagsRD"},
    {140, 142, 3, 3, "R"},
    {143, 143, 1, 4, "VbattRegSetPTmpComp"},
    {144, 144, 1, 0, "Nominal Battery Bank  Volts"},
    {145, 145, 1, 5, "Ending Amps"},
    {146, 146, 3, 3, "Ending Soc"},
    {147, 147, 3, 3, "EndAmpSocMBaddress"},
    {148, 148, 1, 4, "Rebulk Volts"},
    {149, 149, 1, 4, "Battery Monitor Volts"},
    {150, 150, 3, 3, "Battery Monitor SOC"},
    {151, 151, 1, 5, "Battery Monitor Amps"},
    {152, 152, 3, 3, "Battery Monitor AHefficiency"},
    {153, 153, 1, 0, "DayLogCombCatIndex"},
    {154, 154, 1, 0, "LogValueRead"},
    {155, 155, 1, 0, "MinLogCombCatIndex"},
    {156, 156, 1, 12, "RebulkTimerSec"},
    {157, 162, 3, 3, "R"},
    {163, 163, 3, 3, "Voc Qualify Timer 1ms"},
    {164, 164, 3, 3, "X"},
    {165, 165, 1, 0, "IpvMinus Raw PV"},
    {166, 169, 3, 3, "R"},
    {170, 170, 1, 13, "Restart Timerms"},
    {171, 171, 1, 5, "Ibatt"},
    {172, 173, 3, 3, "R"},
    {174, 174, 1, 1, "Reason For Resting"},
    {175, 175, 1, 4, "Output Battery Volts"},
    {176, 176, 1, 4, "Input Vpv"},
    {177, 180, 3, 3, "R"},
    {181, 181, 3, 3, "X"},
    {182, 182, 3, 4, "X"},
    {183, 183, 3, 3, "SwpDeepTimeoutSec"},
    {184, 184, 3, 3, "R"},
    {185, 185, 1, 0, "Low Watts"},
    {186, 186, 1, 0, "WindLowWatts (dflt = 50)"},
    {187, 187, 1, 0, "WindWindowWattsRef"},
    {188, 188, 1, 0, "WindowWattsRO"},
    {189, 189, 1, 0, "WindTimeOutRef"},
    {190, 190, 1, 12, "WindTimeOut2Ref"},
    {191, 191, 1, 12, "WindTimeOut"},
    {192, 192, 1, 12, "WindTimeOut2"},
    {193, 193, 1, 0, "MinVpvTurnOn"},
    {194, 194, 1, 0, "VpvB4TurnOff"},
    {195, 195, 1, 0, "HydroSwpAmps10Time6"},
    {196, 196, 1, 12, "EndingAmpsTimerSec"},
    {197, 197, 1, 0, "PkAmpsOverLimitHi"},
    {198, 198, 1, 0, "PkAmpsOverLimitLo"},
    {199, 199, 1, 0, "FactoryVbattOffset"},
    {200, 200, 1, 0, "WindPowerTableV +0"},
    {201, 201, 1, 0, "WindPowerTableV +1"},
    {202, 202, 1, 0, "WindPowerTableV +2"},
    {203, 203, 1, 0, "WindPowerTableV +3"},
    {204, 204, 1, 0, "WindPowerTableV +4"},
    {205, 205, 1, 0, "WindPowerTableV +5"},
    {206, 206, 1, 0, "WindPowerTableV +6"},
    {207, 207, 1, 0, "WindPowerTableV +7"},
    {208, 208, 1, 0, "WindPowerTableI +0"},
    {209, 209, 1, 0, "WindPowerTableI +1"},
    {210, 210, 1, 0, "WindPowerTableI +2"},
    {211, 211, 1, 0, "WindPowerTableI +3"},
    {212, 212, 1, 0, "WindPowerTableI +4"},
    {213, 213, 1, 0, "WindPowerTableI +5"},
    {214, 214, 1, 0, "WindPowerTableI +6"},
    {215, 215, 1, 0, "WindPowerTableI +7"},
    {216, 216, 3, 3, "R"},
    {217, 217, 1, 0, "PkAmpsOverTrip"},
    {218, 218, 1, 0, "rzgp revision"},
    {219, 219, 1, 0, "rzlp revision"},
    {220, 224, 3, 3, "R"},
    {225, 225, 1, 0, "Quentar Modbus Addr"},
    {226, 226, 1, 0, "Battery Temp Passed"},
    {227, 227, 3, 3, "iFlagsRO  Low"},
    {228, 228, 3, 3, "iFlagsRO  High"},
    {229, 229, 1, 0, "ModbusControl"},
    {230, 230, 1, 0, "QuentarLdrPassedBits"},
    {231, 231, 1, 0, "WindSynchA"},
    {232, 232, 1, 0, "WindSynchV"},
    {233, 233, 1, 0, "LindraPassRef"},
    {234, 239, 3, 3, "R"},
    {240, 240, 1, 0, "DabtU32Debug01"},
    {241, 241, 1, 0, "DabtU32Debug02"},
    {242, 242, 1, 0, "DabtU32Debug03"},
    {243, 243, 1, 0, "DabtU32Debug04"},
    {244, 250, 3, 3, "R"},
    {251, 251, 1, 0, "CRC"},
    {252, 252, 1, 0, "CRC"},
    {253, 253, 1, 0, "ClearLogsCat"},
    {254, 254, 1, 0, "ClearLogsCounter10ms"},
    {255, 255, 1, 0, "UserVariable02"},
    {256, 263, 3, 3, "R"},
    {264, 264, 2, 1, "Positive DV-Jr A Hours"},
    {265, 265, 3, 3, "X"},
    {266, 266, 2, 1, "Negative DV-Jr A Hours"},
    {267, 267, 3, 3, "X"},
    {268, 268, 2, 1, "NET DV-Jr Amp-Hours"},
    {269, 269, 3, 3, "X"},
    {270, 270, 1, 5, "DV Jr.  +/- Current"},
    {271, 271, 1, 1, "DorvikJrRawCrcAndtemp"},
    {272, 298, 3, 3, "R"},
    {299, 299, 1, 1, "App Version"},
    {300, 300, 1, 1, "Net Version"},
    {301, 301, 2, 0, "Firmware Quentar Rev"},
    {302, 302, 4, 3, "X"},
    {303, 303, 2, 0, "Firmware Network Rev"},
    {304, 304, 4, 3, "X"},
    {305, 305, 1, 0, "IP Settings"},
    {306, 306, 2, 10, "IP Address"},
    {307, 307, 4, 3, "X"},
    {308, 308, 2, 10, "Gateway Address"},
    {309, 309, 4, 3, "X"},
    {310, 310, 2, 10, "Subnet Mask"},
    {311, 311, 4, 3, "X"},
    {312, 312, 2, 10, "DNS 1"},
    {313, 313, 4, 3, "X"},
    {314, 314, 2, 10, "DNS Override"},
    {315, 315, 4, 3, "X"},
    {316, 316, 2, 15, "W Serial Number"},
    {317, 317, 4, 3, "X"},
};
// clang-format on

constexpr int kFields = 318;

// The fields that the host may write.
const std::set<int> kWritable = {47, 48, 49, 50, 63, 64, 65, 66, 67,  68,  71,
                                 72, 73, 74, 76, 77, 78, 79, 80, 145, 148, 253};

// One field of the catalogue after its run has been expanded: kind, format and name are copied
// from the Run, and the register is computed from the index.
struct Field {
    int index;
    int reg;
    int kind;
    int format;
    std::string name;
};

// Register bands: 4101-4399 (fields 0-298), 16385-16390 (299-304) and
// 20481-20493 (305-317).
int band_register(int index)
{
    // The index counts on across the bands while the registers jump: field 14 is 4101 + 14 = 4115,
    // field 298 is 4399, field 299 starts again at 16385 and field 317 is 20481 + 12 = 20493. The
    // range is not checked, so callers pass 0 to 317.
    if (index <= 298)
        return 4101 + index;
    if (index <= 304)
        return 16385 + (index - 299);
    return 20481 + (index - 305);
}

// Built anew on each call. Since the runs are in order, element i is field i, which
// TheTableAboveIsWhole confirms and the other tests take for granted.
std::vector<Field> fields()
{
    std::vector<Field> all;
    for (const Run &run : kCatalogue)
        for (int i = run.first; i <= run.last; ++i)
            all.push_back({i, band_register(i), run.kind, run.format, run.name});
    return all;
}

// The unit a field's rendering leaves behind.
std::string unit_of(const Field &f)
{
    // For one register the unit has no leading space, and a field without a unit gives a single
    // space, not an empty string. The default covers format 0.
    if (f.kind == 1) {
        switch (f.format) {
        case 1:
            // Field 271 is the one field of this format with a unit. The choice needs the index,
            // since kind and format are the same as for its neighbours.
            return f.index == 271 ? "deg C" : " ";
        case 2:
            return "deg C";
        case 4:
            return "Volts";
        case 5:
            return "Amps";
        case 6:
            return "Watts";
        case 8:
            return "kWh";
        case 9:
            return "Ah";
        case 12:
            // Field 37 shares format 12 with the fields given in seconds but reports minutes, so
            // it too is picked by index.
            return f.index == 37 ? "Minutes" : "Seconds";
        case 13:
            return "Millisecond";
        case 14:
            return "Minutes";
        default:
            return " ";
        }
    }
    // Two-register units begin with a space: " kWh" here against "kWh" above. The tests compare
    // the exact text, so the two switches cannot be merged.
    if (f.kind == 2) {
        switch (f.format) {
        case 1:
            // Fields 1 and 10 have this kind and format as well and stay without a unit; only the
            // three amp-hour counters get one.
            return f.index == 264 || f.index == 266 || f.index == 268 ? " Ah" : " ";
        case 8:
            return " kWh";
        case 9:
            return " Ah";
        default:
            return " ";
        }
    }
    // Kinds 0, 3 and 4 leave the single space, whether or not a request was made.
    return " ";
}

// Registers a read of the field asks for; 0 when nothing is read.
int quantity_of(const Field &f)
{
    switch (f.kind) {
    case 0:
        // The MAC address, format 11, spans three registers, fields 5 to 7. The name spans four,
        // fields 109 to 112.
        return f.format == 11 ? 3 : 4;
    case 1:
        return 1;
    case 2:
        return 2;
    // Kinds 3 and 4 are answered without asking the controller. The later registers of a
    // multi-register field thus cannot be read by their own number.
    default:
        return 0;
    }
}

TEST(CatalogueData, TheTableAboveIsWhole)
{
    const std::vector<Field> all = fields();
    // Fatal, because the loop below indexes the vector up to kFields.
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kFields));
    int kinds[5] = {};
    for (int i = 0; i < kFields; ++i) {
        // A gap in the runs, an overlap or two runs in the wrong order shifts the index away from
        // the position and stops here at the first wrong field.
        ASSERT_EQ(all[i].index, i);
        ++kinds[all[i].kind];
    }
    // The five counts add up to the whole table: 2 + 155 + 19 + 124 + 18 = 318. A row that is
    // given another kind by mistake changes two of them, even though the size stays the same.
    EXPECT_EQ(kinds[0], 2);
    EXPECT_EQ(kinds[1], 155);
    EXPECT_EQ(kinds[2], 19);
    EXPECT_EQ(kinds[3], 124);
    EXPECT_EQ(kinds[4], 18);
    // A writable field has to be a plain single register. The lookup all[i] also needs the set to
    // stay within 0 to 317.
    for (int i : kWritable)
        EXPECT_EQ(all[i].kind, 1) << "writable field " << i;
}

// Gives these tests a suite name of their own on top of the shared fixture, from which they take
// the simulator `sim` and the helpers expect_read() and expect_request().
class Catalogue : public rtest::Reads {};

// Every row, read by its field index and by its register number: the same
// field, name, register, unit and request either way.
TEST_F(Catalogue, EveryRowReadsByIndexAndByRegister)
{
    const std::vector<Field> all = fields();
    // All registers are filled before the first read. The value depends on the register number
    // alone, so fields that cover the same register write the same value there. Register 4101 gets
    // 4101 * 40503 cut to 16 bits, which is 34579. The factor is odd, so different registers get
    // different values, and a read from the wrong address or with swapped words shows up.
    for (const Field &f : all)
        for (int i = 0; i < (f.kind == 2 ? 2 : f.kind == 0 ? 4 : 1); ++i)
            sim.set(f.reg + i, static_cast<uint16_t>((f.reg + i) * 40503u));
    // Copied into a string, so that the comparison at the end is with the text of this moment and
    // not with whatever the pointer refers to by then.
    const std::string error_before = GetLastQProgramError();

    for (const Field &f : all) {
        SCOPED_TRACE("field " + std::to_string(f.index));
        EXPECT_EQ(GetQFieldModbusReg(f.index), f.reg);

        std::string by_index;
        // The index comes first because its text is the reference for the read by register. The
        // two numberings cannot be confused, as indexes end at 317 and registers begin at 4101.
        for (const int number : {f.index, f.reg}) {
            SCOPED_TRACE("read as " + std::to_string(number));
            // Cleared per read, so that expect_request() judges this read alone and not the one
            // before it.
            sim.clear_events();
            const std::string text = GetFormatedQuentarFldVal(number);
            if (number == f.index)
                by_index = text;
            else
                EXPECT_EQ(text, by_index);
            // Compares two booleans: the text must be "ProgramError" exactly for the fields that
            // ask for no registers. A failed read of a real field and an invented value for an
            // unimplemented one both break the equality.
            EXPECT_EQ(text == "ProgramError", quantity_of(f) == 0) << text;
            ASSERT_NE(GetLastQFieldName(), nullptr);
            EXPECT_EQ(std::string(GetLastQFieldName()), f.name);
            EXPECT_EQ(GetLastQFieldNumber(), f.index);
            EXPECT_EQ(GetLastQModbus(), f.reg);
            EXPECT_EQ(std::string(GetLastQFieldSufx()), unit_of(f));
            // Unsigned 32-bit values, so that the shift of the high word below cannot run into the
            // sign bit of an int. The second register matters only for kind 2.
            const uint32_t r0 = sim.get(f.reg);
            const uint32_t r1 = sim.get(f.reg + 1);
            // With r0 = 1 and r1 = 2 the two-register value is 2 * 65536 + 1 = 131073. A single
            // register stays unsigned, so 65526 is not turned into -10 here. The remaining kinds
            // report 9999, including the MAC address and the name, which do read registers but
            // have no single number.
            const int32_t raw = f.kind == 1   ? static_cast<int32_t>(r0)
                                : f.kind == 2 ? static_cast<int32_t>(r1 << 16 | r0)
                                              : 9999;
            EXPECT_EQ(GetLastQrawDat(), raw);
            expect_request(f.reg, quantity_of(f));
        }
    }
    // Fields that are not implemented answer "ProgramError" as their text but leave the last error
    // message alone; that message changes for invalid numbers, as the tests below show.
    EXPECT_EQ(GetLastQProgramError(), error_before);
}

// Every number the classification can meet at a boundary of its ranges.
TEST_F(Catalogue, BoundaryNumbersNameTheirField)
{
    // Adds the expected name to a read case, as expect_read() is given only the case itself and
    // the name is compared separately.
    struct Boundary {
        rtest::ReadCase read;
        const char *name;
    };
    // A case lists the number read, the field index, the register, the register contents, then the
    // expected text, unit, raw value and number of registers asked for. The ends of the bands
    // appear both as index and as register where a field has both forms here. 65526 is -10 as a
    // signed 16-bit value and shows as -1.0 in tenths, while the raw value stays 65526. Number
    // 4211 is field 110, a later register of the name at 4210, and is refused without a request.
    const Boundary cases[] = {
        {{0, 0, 4101, {0x02FB}, "Quentar 250 TR, (Rev 2 )", " ", 0x02FB, 1},
         "Device Type PCB Revision"                                                            },
        {{4101, 0, 4101, {0x02FB}, "Quentar 250 TR, (Rev 2 )", " ", 0x02FB, 1},
         "Device Type PCB Revision"                                                            },
        {{317, 317, 20493, {}, "ProgramError", " ", 9999, 0},                   "X"            },
        {{20493, 317, 20493, {}, "ProgramError", " ", 9999, 0},                 "X"            },
        {{4399, 298, 4399, {}, "ProgramError", " ", 9999, 0},                   "R"            },
        {{16385, 299, 16385, {0x1234}, "", " ", 0x1234, 1},                     "App Version"  },
        {{299, 299, 16385, {0x1234}, "", " ", 0x1234, 1},                       "App Version"  },
        {{16390, 304, 16390, {}, "ProgramError", " ", 9999, 0},                 "X"            },
        {{20481, 305, 20481, {7}, "7", " ", 7, 1},                              "IP Settings"  },
        {{305, 305, 20481, {7}, "7", " ", 7, 1},                                "IP Settings"  },
        {{4115, 14, 4115, {65526}, "-1.0", "Volts", 65526, 1},                  "Battery Volts"},
        {{4211, 110, 4211, {}, "ProgramError", " ", 9999, 0},                   "X"            },
    };
    for (const Boundary &c : cases) {
        // Has to come before the name checks, since it performs the read whose name they look at.
        expect_read(c.read);
        ASSERT_NE(GetLastQFieldName(), nullptr);
        EXPECT_STREQ(GetLastQFieldName(), c.name) << rtest::describe(c.read);
    }
}

// Each number is tried on a prepared record: first a different error, then a good read of field
// 14, then the refused number. Whatever the refusal writes can so be told apart from what it
// leaves.
TEST_F(Catalogue, NumbersOutsideTheBandsAreRefusedWithoutARequest)
{
    struct Invalid {
        int32_t number;
        const char *error;
    };
    // Numbers below 4100 that are no field index give the first message, those from 4100 up that
    // are in no band give the second. The two sums with 65536 would become the valid numbers 14
    // and 4101 if the argument were cut to 16 bits, so they show that the full 32 bits are looked
    // at. The spelling of the messages is what the export returns and is compared literally.
    const Invalid cases[] = {
        {-1,           "Feild_Invalid"   },
        {318,          "Feild_Invalid"   },
        {4099,         "Feild_Invalid"   },
        {INT_MIN,      "Feild_Invalid"   },
        {-65536 + 14,  "Feild_Invalid"   },
        {4100,         "Register_Invalid"},
        {4400,         "Register_Invalid"},
        {16384,        "Register_Invalid"},
        {16391,        "Register_Invalid"},
        {20480,        "Register_Invalid"},
        {20494,        "Register_Invalid"},
        {65536 + 4101, "Register_Invalid"},
        {INT_MAX,      "Register_Invalid"},
    };
    for (const Invalid &c : cases) {
        SCOPED_TRACE("number " + std::to_string(c.number));
        // The other message first, so that the read shows it writes its own.
        GetFormatedQuentarFldVal(std::string(c.error) == "Feild_Invalid" ? 4100 : -1);
        // The 272 in register 4115 reads as 27.2 and fills the record with field 14, register 4115
        // and "Volts", values that the refused read has to leave standing.
        sim.set(4115, 272);
        ASSERT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
        // Drops the request of the good read, so that the check at the end of the loop body counts
        // only what the refused number causes.
        sim.clear_events();

        EXPECT_STREQ(GetFormatedQuentarFldVal(c.number), "ProgramError");
        EXPECT_STREQ(GetLastQProgramError(), c.error);
        ASSERT_NE(GetLastQFieldName(), nullptr);
        // A refusal resets the name to an empty string and the raw value to 9999. A null name
        // would be a different answer, hence the separate check before this.
        EXPECT_STREQ(GetLastQFieldName(), "");
        EXPECT_EQ(GetLastQrawDat(), 9999);
        // The rest of the record still describes the previous read.
        EXPECT_EQ(GetLastQFieldNumber(), 14);
        EXPECT_EQ(GetLastQModbus(), 4115);
        EXPECT_STREQ(GetLastQFieldSufx(), "Volts");
        // The number is turned down before anything is sent, so the controller sees no traffic
        // from it.
        EXPECT_TRUE(sim.requests().empty());
    }
}

TEST_F(Catalogue, LookupsAnswerFromTheTableAlone)
{
    // The good read and the refused one after it leave a record with a recognisable mix: field 14,
    // register 4115 and "Volts" from the first, an empty name, 9999 and "Register_Invalid" from
    // the second. The lookups must change none of it.
    sim.set(4115, 272);
    ASSERT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
    GetFormatedQuentarFldVal(4100);
    sim.clear_events();

    // The connected pass has to come first, as the second one disconnects and nothing here
    // connects again. Both passes expect the same answers, since the table needs no controller.
    for (const bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "disconnected");
        if (!connected) {
            ASSERT_EQ(DisconnectQuentar(), 1);
        }
        // Goes through all the indexes and not only the writable ones, so a field that became
        // writable by mistake fails as well as one that no longer is.
        for (int i = 0; i < kFields; ++i) {
            EXPECT_EQ(GetIsQFieldWrite(i), kWritable.count(i) ? 1 : 0) << "field " << i;
            EXPECT_EQ(GetQFieldModbusReg(i), band_register(i)) << "field " << i;
        }
        // Registers 4101 and 20493 can be read but are outside here: the lookups take field
        // indexes only. An unknown index counts as not writable, so 0 has two meanings, while the
        // register lookup has -1 for it, which is no register.
        for (const int32_t outside : {-1, 318, 4101, 20493, INT_MIN, INT_MAX}) {
            EXPECT_EQ(GetIsQFieldWrite(outside), 0) << outside;
            EXPECT_EQ(GetQFieldModbusReg(outside), -1) << outside;
        }
        // An index outside the table is reported by the return value alone. Had the lookups of -1
        // or 318 set an error as a read does, "Feild_Invalid" would stand here.
        EXPECT_STREQ(GetLastQProgramError(), "Register_Invalid");
        EXPECT_STREQ(GetLastQFieldName(), "");
        EXPECT_EQ(GetLastQFieldNumber(), 14);
        EXPECT_EQ(GetLastQModbus(), 4115);
        EXPECT_EQ(GetLastQrawDat(), 9999);
        EXPECT_STREQ(GetLastQFieldSufx(), "Volts");
    }
    // Checked once after both passes, as the events were last cleared before the loop; neither the
    // lookups nor the disconnect may have sent a request.
    EXPECT_TRUE(sim.requests().empty());
}

}  // namespace

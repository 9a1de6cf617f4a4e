// The three block views: which field each item reads, the names they show,
// the items derived from bits of one register, and the range checks.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentardll.h"

namespace {

using qsim::Event;

// Returned in place of a value when a read is refused or fails; the reason has to be fetched
// separately as the error text.
constexpr char kProgramError[] = "ProgramError";

// What the last-field accessors show, to compare before and after a call.
struct Record {
    // The defaulted operator== compares this as a pointer, so two records match only when the
    // accessor returns the same address, not merely equal text.
    const char *name;
    int index;
    int reg;
    int raw;
    // Held as a string, so it is compared by content and a saved record keeps its text whatever
    // later calls do.
    std::string unit;
    bool operator==(const Record &) const = default;
};

Record record()
{
    return {GetLastQFieldName(), GetLastQFieldNumber(), GetLastQModbus(), GetLastQrawDat(),
            GetLastQFieldSufx()};
}

// Checks that a call cost exactly one Modbus request. Function 3 reads holding registers, and the
// address on the wire counts from zero, so register 4101 is requested as 4100.
void expect_one_read(const std::vector<Event> &requests, int reg, int quantity)
{
    // Guards the indexing below. A fatal failure leaves only this helper, and the calling test
    // carries on.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].function, 3);
    EXPECT_EQ(requests[0].address, reg - 1);
    EXPECT_EQ(requests[0].quantity, quantity);
}

// ---- Every item ------------------------------------------------------------

struct ItemCase {
    int block;
    int item;
    // Up to field 271 the rows of this table sit at register 4101 + field, so field 14 is 4115.
    // Fields 301 and above follow other offsets, which is why the register is spelled out in each
    // row.
    int field;
    int reg;       // first register of the field
    int quantity;  // registers in the one read request
    const char *name;
};

// GoogleTest finds this through the argument's namespace and uses it to describe a failing
// parameter, so it has to stay in the same namespace as the struct.
void PrintTo(const ItemCase &c, std::ostream *os)
{
    *os << "block " << c.block << " item " << c.item;
}

// clang-format off
const ItemCase kItems[] = {
    // Identity and network: names 21 characters wide.
    {1, 0,  0,   4101,  1, "Device Type/Revision "},
    {1, 1,  1,   4102,  2, "UNIT SW DATE RO      "},
    {1, 2,  301, 16387, 2, "Firmware Quentar Rev "},
    {1, 3,  303, 16389, 2, "Firmware Network Rev "},
    {1, 4,  10,  4111,  2, "UNIT Device ID       "},
    {1, 5,  109, 4210,  4, "ID Name              "},
    {1, 6,  5,   4106,  3, "UNIT MAC Address     "},
    {1, 7,  36,  4137,  1, "Modbus Port          "},
    {1, 8,  306, 20482, 2, "IP Address           "},
    {1, 9,  308, 20484, 2, "Gateway Address      "},
    {1, 10, 310, 20486, 2, "Subnet Mask          "},
    {1, 11, 312, 20488, 2, "DNS 1                "},
    {1, 12, 314, 20490, 2, "DNS Override         "},
    {1, 13, 25,  4126,  2, "Lifetime kW-Hours    "},
    {1, 14, 27,  4128,  2, "Lifetime Amp Hours   "},
    // Live status: names 22 characters wide.
    {2, 0,  19,  4120,  1, "Charge Stage          "},
    {2, 1,  14,  4115,  1, "Battery Volts         "},
    {2, 2,  15,  4116,  1, "Volts In              "},
    {2, 3,  18,  4119,  1, "Watts Out             "},
    {2, 4,  29,  4130,  1, "Aux1 State            "},
    {2, 5,  29,  4130,  1, "Aux2 State            "},
    {2, 6,  17,  4118,  1, "kW Hours Today        "},
    {2, 7,  24,  4125,  1, "Amp Hours Today       "},
    {2, 8,  37,  4138,  1, "Float Time Today      "},
    {2, 9,  20,  4121,  1, "Input Current         "},
    {2, 10, 16,  4117,  1, "Amps Out              "},
    {2, 11, 270, 4371,  1, "DV Jr.  Current       "},
    {2, 12, 264, 4365,  2, "Positive DV-Jr A Hours"},
    {2, 13, 266, 4367,  2, "Negative DV-Jr A Hours"},
    {2, 14, 268, 4369,  2, "NET DV-Jr Amp-Hours   "},
    {2, 15, 149, 4250,  1, "Not Implemented       "},
    {2, 16, 151, 4252,  1, "Not Implemented       "},
    {2, 17, 31,  4132,  1, "Battery Temperature   "},
    {2, 18, 32,  4133,  1, "FET Temperature       "},
    {2, 19, 33,  4134,  1, "PCB Temperature       "},
    {2, 20, 271, 4372,  1, "DV Jr. Temperature    "},
    {2, 21, 174, 4275,  1, "Reason Last Resting   "},
    {2, 22, 34,  4135,  1, "Nite Minutes No Pwr   "},
    // Charger settings: names 22 characters wide.
    {3, 0,  47,  4148,  1, "Output Current Limit  "},
    {3, 1,  49,  4150,  1, "Float Volt SetPoint   "},
    {3, 2,  48,  4149,  1, "Absorb Volt SetPoint  "},
    {3, 3,  50,  4151,  1, "Equalize Volt SetPoint"},
    {3, 4,  148, 4249,  1, "Rebulk Volts          "},
    {3, 5,  145, 4246,  1, "Ending Amps           "},
    {3, 6,  63,  4164,  1, "Mppt Mode             "},
    {3, 7,  64,  4165,  1, "Aux1 Mode             "},
    {3, 8,  64,  4165,  1, "Aux1 Function         "},
    {3, 9,  64,  4165,  1, "Aux2 Mode             "},
    {3, 10, 64,  4165,  1, "Aux2 Function         "},
    {3, 11, 65,  4166,  1, "Aux1 Low Voltage Abs  "},
    {3, 12, 66,  4167,  1, "Aux1 Delay Time       "},
    {3, 13, 67,  4168,  1, "Aux1 Hold Time        "},
    {3, 14, 68,  4169,  1, "Aux2 Pwm Volt Width   "},
    {3, 15, 71,  4172,  1, "Aux1 Hi Voltage Abs   "},
    {3, 16, 72,  4173,  1, "Aux2 Hi Voltage Abs   "},
    {3, 17, 73,  4174,  1, "Aux1 Zelvane Low Rel  "},
    {3, 18, 74,  4175,  1, "Aux1 Zelvane Up Rel   "},
    {3, 19, 75,  4176,  1, "Not Implemented       "},
    {3, 20, 76,  4177,  1, "Aux2 Zelvane Up Rel   "},
    {3, 21, 77,  4178,  1, "Aux1 Low PV Abs Volts "},
    {3, 22, 78,  4179,  1, "Aux1 Hi PV Abs Volts  "},
    {3, 23, 80,  4181,  1, "Aux2 Hi PV Abs Volts  "},
    {3, 24, 253, 4354,  1, "Clear Logs 4354       "},
};
// clang-format on

class BlockItem : public qtest::Connected, public ::testing::WithParamInterface<ItemCase> {};

// Runs once for each row of kItems. The value itself is not compared here, only that the read
// succeeded, touched the right registers and left the right record.
TEST_P(BlockItem, ReadsItsFieldOnceAndShowsTheBlockName)
{
    const ItemCase &c = GetParam();
    const char *text = GetQFieldByBlock(c.block, c.item);
    EXPECT_STRNE(text, kProgramError) << error_text();
    expect_one_read(requests(), c.reg, c.quantity);

    const char *name = GetLastQFieldName();
    // Must be fatal, because building a std::string from a null pointer is undefined.
    ASSERT_NE(name, nullptr);
    // Compared with its padding: the trailing spaces are part of the name.
    EXPECT_EQ(std::string(name), c.name);
    // Checks the fixed width apart from the table, so a row mistyped to match a wrongly padded
    // name still fails.
    EXPECT_EQ(std::strlen(name), c.block == 1 ? 21u : 22u);
    EXPECT_EQ(GetLastQFieldNumber(), c.field);
    EXPECT_EQ(GetLastQModbus(), c.reg);
}

INSTANTIATE_TEST_SUITE_P(Blocks, BlockItem, ::testing::ValuesIn(kItems),
                         [](const ::testing::TestParamInfo<ItemCase> &p) {
                             // Gives names such as Block2Item4. GoogleTest needs them unique and
                             // free of spaces and punctuation, so a pair listed twice in kItems
                             // would be rejected.
                             return "Block" + std::to_string(p.param.block) + "Item" +
                                    std::to_string(p.param.item);
                         });

// ---- BlockRange checks --------------------------------------------------------

struct OutOfRange {
    int block;
    int item;
    const char *error;
};

void PrintTo(const OutOfRange &c, std::ostream *os)
{
    *os << "block " << c.block << " item " << c.item;
}

class BlockRange : public qtest::Connected, public ::testing::WithParamInterface<OutOfRange> {};

// A refused call must change nothing but the returned text and the error text: no request goes out
// and the last-field record still describes the previous read.
TEST_P(BlockRange, RefusedWithoutRequestAndRecordKept)
{
    // Leave a known record behind: field 14 (4115, battery volts).
    sim.set(4115, 265);
    // Fatal, since the comparison at the end means little unless this read really filled the
    // record. 265 is in tenths, hence 26.5.
    ASSERT_STREQ(GetFormatedQuentarFldVal(14), "26.5");
    const Record before = record();
    // Drops the request made by the read above, so that the check for an empty list covers the
    // refused call alone.
    sim.clear_events();

    const OutOfRange &c = GetParam();
    EXPECT_STREQ(GetQFieldByBlock(c.block, c.item), kProgramError);
    EXPECT_EQ(error_text(), c.error);
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(record(), before);
}

// Items 15, 23 and 25 are one past the last item of blocks 1, 2 and 3, so adding an item to a
// block means moving its row here. The INT_MIN and INT_MAX rows catch range checks that overflow
// or test one end only.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockRange,
                         ::testing::Values(OutOfRange{0, 0, "InvalidBlockError"},
                                           OutOfRange{4, 0, "InvalidBlockError"},
                                           OutOfRange{-1, 1, "InvalidBlockError"},
                                           OutOfRange{INT_MIN, 0, "InvalidBlockError"},
                                           OutOfRange{1, 15, "ReadBlockFieldError"},
                                           OutOfRange{2, 23, "ReadBlockFieldError"},
                                           OutOfRange{3, 25, "ReadBlockFieldError"},
                                           OutOfRange{1, -1, "ReadBlockFieldError"},
                                           OutOfRange{2, -1, "ReadBlockFieldError"},
                                           OutOfRange{3, -1, "ReadBlockFieldError"},
                                           OutOfRange{3, INT_MIN, "ReadBlockFieldError"},
                                           OutOfRange{2, INT_MAX, "ReadBlockFieldError"}));

// ---- Derived items ---------------------------------------------------------

struct DerivedCase {
    int block;
    int item;
    uint16_t value;  // of register 4130 (block 2) or 4165 (block 3)
    const char *text;
};

// std::hex stays set on the stream, so the value is written last and the block and item still
// print in decimal.
void PrintTo(const DerivedCase &c, std::ostream *os)
{
    *os << "block " << c.block << " item " << c.item << " value 0x" << std::hex << c.value;
}

class BlockDerived : public qtest::Connected, public ::testing::WithParamInterface<DerivedCase> {};

// Derived items share a register with their neighbours, so the cases set bits outside the wanted
// group as well, to show that these do not leak into the text.
TEST_P(BlockDerived, TextComesFromTheBits)
{
    const DerivedCase &c = GetParam();
    // Both aux states come from 4130, and items 7 to 10 of block 3 all come from 4165.
    sim.set(c.block == 2 ? 4130 : 4165, c.value);
    EXPECT_STREQ(GetQFieldByBlock(c.block, c.item), c.text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(AuxState, BlockDerived, ::testing::Values(
    // Bit 14 is aux 1 (item 4), bit 15 aux 2 (item 5).
    DerivedCase{2, 4, 0x4000, "Active"},     DerivedCase{2, 5, 0x4000, "Not Active"},
    DerivedCase{2, 4, 0x8000, "Not Active"}, DerivedCase{2, 5, 0x8000, "Active"},
    DerivedCase{2, 4, 0xC000, "Active"},     DerivedCase{2, 5, 0xC000, "Active"},
    DerivedCase{2, 4, 0x3FFF, "Not Active"}, DerivedCase{2, 5, 0x3FFF, "Not Active"}));

// 0x1A65 is 0001 1010 0110 0101 in binary. Bits 0-5 are 100101, or 37; bits 6-7 are 01, Auto; bits
// 8-13 are 011010, or 26; bits 14-15 are 00, Off. 0xFF3F is the reverse check for item 7: every
// bit is set except 6 and 7, and the answer is still Off.
INSTANTIATE_TEST_SUITE_P(AuxModeAndFunction, BlockDerived, ::testing::Values(
    // Item 7: bits 6-7 as an aux-mode label.
    DerivedCase{3, 7, 0x0000, "Off"}, DerivedCase{3, 7, 0x0040, "Auto"},
    DerivedCase{3, 7, 0x0080, "On"},  DerivedCase{3, 7, 0x00C0, "?"},
    DerivedCase{3, 7, 0xFF3F, "Off"},
    // Item 8: bits 0-5.
    DerivedCase{3, 8, 0x803F, "63"},  DerivedCase{3, 8, 0x3F00, "0"},
    DerivedCase{3, 8, 0xFFE5, "37"},
    // Item 9: bits 14-15 as an aux-mode label.
    DerivedCase{3, 9, 0x803F, "On"},  DerivedCase{3, 9, 0x4000, "Auto"},
    DerivedCase{3, 9, 0xC000, "?"},   DerivedCase{3, 9, 0x3FFF, "Off"},
    // Item 10: bits 8-13.
    DerivedCase{3, 10, 0x3F00, "63"}, DerivedCase{3, 10, 0xC0FF, "0"},
    DerivedCase{3, 10, 0x1A65, "26"},
    // One value, four items: 0x1A65 = aux 2 off, function 26; aux 1 auto, function 37.
    DerivedCase{3, 7, 0x1A65, "Auto"}, DerivedCase{3, 8, 0x1A65, "37"},
    DerivedCase{3, 9, 0x1A65, "Off"}));
// clang-format on

class Block : public qtest::Connected {};

// Only the text is cut down to the item's bits. The raw value stays the register as read, so a
// caller can work out the sibling items from it without another request.
TEST_F(Block, DerivedItemKeepsTheWholeRegisterAsRawValue)
{
    sim.set(4165, 0x1A65);
    EXPECT_STREQ(GetQFieldByBlock(3, 8), "37");
    EXPECT_STREQ(GetLastQFieldName(), "Aux1 Function         ");
    EXPECT_EQ(GetLastQFieldNumber(), 64);
    EXPECT_EQ(GetLastQModbus(), 4165);
    // 6757 in decimal, not the 37 shown as text.
    EXPECT_EQ(GetLastQrawDat(), 0x1A65);
    // The unit here is a single space, not an empty string.
    EXPECT_STREQ(GetLastQFieldSufx(), " ");

    // Bit 0 is set although neither aux state uses it, so a raw value masked down to the state
    // bits would show up below.
    sim.set(4130, 0xC001);
    EXPECT_STREQ(GetQFieldByBlock(2, 5), "Active");
    EXPECT_STREQ(GetLastQFieldName(), "Aux2 State            ");
    EXPECT_EQ(GetLastQFieldNumber(), 29);
    EXPECT_EQ(GetLastQModbus(), 4130);
    EXPECT_EQ(GetLastQrawDat(), 0xC001);
}

// Four items served by one register still cost four requests, since nothing is cached between
// calls. Reading them one after another is therefore not a snapshot: the register may change in
// between.
TEST_F(Block, EveryCallReadsAfresh)
{
    sim.set(4165, 0x1A65);
    const char *expected[] = {"Auto", "37", "Off", "26"};
    for (int item = 7; item <= 10; ++item)
        EXPECT_STREQ(GetQFieldByBlock(3, item), expected[item - 7]) << "item " << item;
    // Taken before the last call of the test, so four reads are expected, not five.
    const std::vector<Event> reads = requests();
    ASSERT_EQ(reads.size(), 4u);
    for (const Event &e : reads) {
        EXPECT_EQ(e.function, 3);
        EXPECT_EQ(e.address, 4164);
        EXPECT_EQ(e.quantity, 1);
    }

    // A changed register shows at the next call.
    sim.set(4165, 0x00C0);
    // 0x00C0 sets bits 6 and 7, giving mode 3, which has no label.
    EXPECT_STREQ(GetQFieldByBlock(3, 7), "?");
}

// EXPECT_EQ on two char pointers compares addresses, which is the point here. Successful and
// refused calls all return the one buffer, so a result lasts only until the next read, and a
// caller who wants to keep it must copy it.
TEST_F(Block, SameBufferAsTheFieldRead)
{
    const char *field = GetFormatedQuentarFldVal(14);
    EXPECT_EQ(GetQFieldByBlock(2, 1), field);
    EXPECT_EQ(GetQFieldByBlock(0, 0), field);
    EXPECT_EQ(GetQFieldByBlock(3, 25), field);
}

// A block item has its own name but takes value, unit and raw value from the field behind it, even
// where the block calls it not implemented.
TEST_F(Block, NotImplementedItemShowsItsFieldsValue)
{
    sim.set(4250, 271);
    // Copied into a string because the block read below writes to the same buffer.
    const std::string field_value = GetFormatedQuentarFldVal(149);
    EXPECT_EQ(field_value, "27.1");
    EXPECT_STREQ(GetLastQFieldName(), "Battery Monitor Volts");

    // One side is a std::string, so this compares the characters and not the addresses.
    EXPECT_EQ(GetQFieldByBlock(2, 15), field_value);
    EXPECT_STREQ(GetLastQFieldName(), "Not Implemented       ");
    EXPECT_EQ(GetLastQFieldNumber(), 149);
    EXPECT_STREQ(GetLastQFieldSufx(), "Volts");
    EXPECT_EQ(GetLastQrawDat(), 271);
}

// The error text is not cleared by success, so it tells something only straight after a call that
// failed.
TEST_F(Block, SuccessLeavesTheErrorTextAlone)
{
    GetQFieldByBlock(0, 0);
    ASSERT_EQ(error_text(), "InvalidBlockError");
    for (int block = 1; block <= 3; ++block)
        EXPECT_STRNE(GetQFieldByBlock(block, 1), kProgramError);
    EXPECT_EQ(error_text(), "InvalidBlockError");
}

// ---- Failed reads ----------------------------------------------------------

struct FailedCase {
    int block;
    int item;
    const char *name;
    int field;
    int reg;
};

void PrintTo(const FailedCase &c, std::ostream *os)
{
    *os << "block " << c.block << " item " << c.item;
}

class BlockFailedRead : public qtest::Connected,
                        public ::testing::WithParamInterface<FailedCase> {};

// Name, field number and register move on to the failed item, while the unit still belongs to the
// read before it. The record is therefore mixed after a failure, and the raw value of 9999 marks
// it.
TEST_P(BlockFailedRead, ProgramErrorUnderTheBlockName)
{
    const FailedCase &c = GetParam();
    sim.set(4115, 265);
    // Leaves a unit and a raw value behind, so that what the failed read changes can be told from
    // what it keeps.
    ASSERT_STREQ(GetFormatedQuentarFldVal(14), "26.5");  // unit "Volts"
    // Queued after the read above, so it hits the block read. Modbus exception 4 reports a failure
    // in the device itself.
    sim.push_fault({qsim::Fault::Kind::Exception, 4});

    EXPECT_STREQ(GetQFieldByBlock(c.block, c.item), kProgramError);
    EXPECT_EQ(error_text(), "ReadBlockFieldError");
    EXPECT_STREQ(GetLastQFieldName(), c.name);
    EXPECT_EQ(GetLastQFieldNumber(), c.field);
    EXPECT_EQ(GetLastQModbus(), c.reg);
    EXPECT_EQ(GetLastQrawDat(), 9999);
    EXPECT_STREQ(GetLastQFieldSufx(), "Volts");  // only a finished read sets it
    // The setup read and the failed one: a failed read is not retried.
    EXPECT_EQ(requests().size(), 2u);

    // The connection is kept.
    EXPECT_STRNE(GetQFieldByBlock(c.block, c.item), kProgramError);
}

// One item of each block, a derived one among them.
INSTANTIATE_TEST_SUITE_P(Blocks, BlockFailedRead,
                         ::testing::Values(FailedCase{2, 1, "Battery Volts         ", 14, 4115},
                                           FailedCase{1, 8, "IP Address           ", 306, 20482},
                                           FailedCase{3, 7, "Aux1 Mode             ", 64, 4165},
                                           FailedCase{2, 4, "Aux1 State            ", 29, 4130}));

// Starts the simulator without connecting to it, unlike the fixtures based on Connected.
class BlockUnconnected : public qtest::Simulated {};

TEST_F(BlockUnconnected, ReadFailsWithoutTraffic)
{
    // The connection belongs to the library and not to the fixture, so it is closed here
    // explicitly. The result does not matter.
    DisconnectQuentar();
    for (int block = 1; block <= 3; ++block) {
        // Item 1 exists in each block, so the range checks pass and it is the read that fails.
        EXPECT_STREQ(GetQFieldByBlock(block, 1), kProgramError);
        EXPECT_STREQ(GetLastQProgramError(), "ReadBlockFieldError");
    }
    // The name of block 3 item 1, the last one tried: the record is updated even when no request
    // can be sent.
    EXPECT_STREQ(GetLastQFieldName(), "Float Volt SetPoint   ");
    // Events include opened connections as well as requests, so this also shows that a read does
    // not connect by itself.
    EXPECT_TRUE(sim.events().empty());
}

// ---- Renderings copied into the value text ---------------------------------

struct RenderCase {
    int block;
    int item;
    int reg;
    uint16_t value;
    const char *text;
};

void PrintTo(const RenderCase &c, std::ostream *os)
{
    *os << "block " << c.block << " item " << c.item << " value " << c.value;
}

class BlockRendering : public qtest::Connected, public ::testing::WithParamInterface<RenderCase> {};

// Checks the whole text for labels that are long, hold a byte above ASCII or contain a per-cent
// sign, any of which could be cut or altered on the way to the caller.
TEST_P(BlockRendering, ArrivesIntact)
{
    const RenderCase &c = GetParam();
    sim.set(c.reg, c.value);
    EXPECT_EQ(std::string(GetQFieldByBlock(c.block, c.item)), c.text);
}

// The charge stage is in the high byte, so 5 << 8, or 1280, reads as Float. Resting reasons are
// padded to two characters, which puts a space before the 2. A mode without a label shows its
// number and a question mark, as 7 does, and 65535 must not turn into -1.
INSTANTIATE_TEST_SUITE_P(Labels, BlockRendering,
                         ::testing::Values(
                             // The longest labels fill the 31 characters of the value text.
                             RenderCase{2, 21, 4275, 25, "25 Battery Volt high, Overshoot"},
                             RenderCase{2, 21, 4275, 26, "26 Mode changed while running ?"},
                             RenderCase{2, 21, 4275, 30, "30 PkAmpsOverLimit\x85"},
                             RenderCase{2, 21, 4275, 2, " 2 Insane Ibatt Measurement"},
                             RenderCase{2, 0, 4120, 5 << 8, "Float"},
                             // A label with a per-cent sign is copied, not used as a template.
                             RenderCase{3, 6, 4164, 0, "OFF - U-SET Voc%"},
                             RenderCase{3, 6, 4164, 4, "OFF - Wind Track"},
                             RenderCase{3, 6, 4164, 7, "7? "},
                             RenderCase{3, 14, 4169, 65535, "65535"},
                             RenderCase{1, 7, 4137, 502, "502"}));

}  // namespace

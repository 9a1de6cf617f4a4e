// The three block views: fixed item lists read one item at a time.
#include "blocks/blocks.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "core/codes.h"
#include "core/state.h"
#include "core/text.h"
#include "reader/labels.h"
#include "reader/reader.h"

namespace qd {
namespace {

// How an item's text is made from its field's value.
enum Derived : uint8_t {
    kShown = 0,  // the field's rendering
    kBit14,      // "Active" / "Not Active"
    kBit15,
    kAux1Mode,      // aux-mode label of bits 6-7
    kAux1Function,  // bits 0-5
    kAux2Mode,      // aux-mode label of bits 14-15
    kAux2Function,  // bits 8-13
};

// One line of a view. The field is a catalogue index, not a register number. The item number a
// caller passes is the position in the array, so inserting or reordering lines changes what
// existing callers get.
struct Item {
    uint16_t field;
    Derived derived;
    const char *name;
};

// clang-format off
constexpr Item kIdentity[] = {
    {0,   kShown, "Device Type/Revision "},
    {1,   kShown, "UNIT SW DATE RO      "},
    {301, kShown, "Firmware Quentar Rev "},
    {303, kShown, "Firmware Network Rev "},
    {10,  kShown, "UNIT Device ID       "},
    {109, kShown, "ID Name              "},
    {5,   kShown, "UNIT MAC Address     "},
    {36,  kShown, "Modbus Port          "},
    {306, kShown, "IP Address           "},
    {308, kShown, "Gateway Address      "},
    // 10
    {310, kShown, "Subnet Mask          "},
    {312, kShown, "DNS 1                "},
    {314, kShown, "DNS Override         "},
    {25,  kShown, "Lifetime kW-Hours    "},
    {27,  kShown, "Lifetime Amp Hours   "},
};

// Items 4 and 5 both read field 29, register 4130, and differ only in the bit that derive tests.
constexpr Item kStatus[] = {
    {19,  kShown, "Charge Stage          "},
    {14,  kShown, "Battery Volts         "},
    {15,  kShown, "Volts In              "},
    {18,  kShown, "Watts Out             "},
    {29,  kBit14, "Aux1 State            "},
    {29,  kBit15, "Aux2 State            "},
    {17,  kShown, "kW Hours Today        "},
    {24,  kShown, "Amp Hours Today       "},
    {37,  kShown, "Float Time Today      "},
    {20,  kShown, "Input Current         "},
    // 10
    {16,  kShown, "Amps Out              "},
    {270, kShown, "DV Jr.  Current       "},
    {264, kShown, "Positive DV-Jr A Hours"},
    {266, kShown, "Negative DV-Jr A Hours"},
    {268, kShown, "NET DV-Jr Amp-Hours   "},
    {149, kShown, "Not Implemented       "},
    {151, kShown, "Not Implemented       "},
    {31,  kShown, "Battery Temperature   "},
    {32,  kShown, "FET Temperature       "},
    {33,  kShown, "PCB Temperature       "},
    // 20
    {271, kShown, "DV Jr. Temperature    "},
    {174, kShown, "Reason Last Resting   "},
    {34,  kShown, "Nite Minutes No Pwr   "},
};

// Items 7 to 10 unpack one register, 4165 behind field 64, into four texts, each through its own
// read_field call.
constexpr Item kSettings[] = {
    {47,  kShown,        "Output Current Limit  "},
    {49,  kShown,        "Float Volt SetPoint   "},
    {48,  kShown,        "Absorb Volt SetPoint  "},
    {50,  kShown,        "Equalize Volt SetPoint"},
    {148, kShown,        "Rebulk Volts          "},
    {145, kShown,        "Ending Amps           "},
    {63,  kShown,        "Mppt Mode             "},
    {64,  kAux1Mode,     "Aux1 Mode             "},
    {64,  kAux1Function, "Aux1 Function         "},
    {64,  kAux2Mode,     "Aux2 Mode             "},
    // 10
    {64,  kAux2Function, "Aux2 Function         "},
    {65,  kShown,        "Aux1 Low Voltage Abs  "},
    {66,  kShown,        "Aux1 Delay Time       "},
    {67,  kShown,        "Aux1 Hold Time        "},
    {68,  kShown,        "Aux2 Pwm Volt Width   "},
    {71,  kShown,        "Aux1 Hi Voltage Abs   "},
    {72,  kShown,        "Aux2 Hi Voltage Abs   "},
    {73,  kShown,        "Aux1 Zelvane Low Rel  "},
    {74,  kShown,        "Aux1 Zelvane Up Rel   "},
    {75,  kShown,        "Not Implemented       "},
    // 20
    {76,  kShown,        "Aux2 Zelvane Up Rel   "},
    {77,  kShown,        "Aux1 Low PV Abs Volts "},
    {78,  kShown,        "Aux1 Hi PV Abs Volts  "},
    {80,  kShown,        "Aux2 Hi PV Abs Volts  "},
    {253, kShown,        "Clear Logs 4354       "},
};
// clang-format on

struct Block {
    const Item *items;
    int count;
    // Bytes in each name, blanks included and the terminator not. Only names_have_width uses it,
    // at compile time.
    std::size_t name_width;
    std::size_t scratch_size;  // 0: the reader renders into the value text
};

// Callers count the blocks from 1, so block 1 is kBlocks[0]. A scratch size must not pass 64, the
// size of the array read_item has for it.
constexpr Block kBlocks[] = {
    {kIdentity, std::size(kIdentity), 21, 0 },
    {kStatus,   std::size(kStatus),   22, 32},
    {kSettings, std::size(kSettings), 22, 64},
};

// Pins the item counts, so that a line lost from or added to a list by accident stops the build.
static_assert(std::size(kIdentity) == 15 && std::size(kStatus) == 23 && std::size(kSettings) == 25);

// Measures each name up to its terminator, so a padding blank too few or too many in one name
// fails the build.
constexpr bool names_have_width(const Block &block)
{
    for (int i = 0; i < block.count; ++i)
        if (std::string_view(block.items[i].name).size() != block.name_width)
            return false;
    return true;
}
static_assert(names_have_width(kBlocks[0]) && names_have_width(kBlocks[1]) &&
              names_have_width(kBlocks[2]));

// The derived text of an item, from its field's 16-bit value.
void derive(Derived derived, unsigned v, char *out, std::size_t n)
{
    // Traced for 0x8A45 in field 64: bits 6-7 are 1 and bits 0-5 are 5, so Aux1 has mode 1 and
    // function 5; bits 14-15 are 2 and bits 8-13 are 10 for Aux2. Modes become labels, functions
    // stay numbers.
    switch (derived) {
    case kBit14:
        copy_text(out, n, (v & 0x4000u) != 0 ? "Active" : "Not Active");
        break;
    case kBit15:
        copy_text(out, n, (v & 0x8000u) != 0 ? "Active" : "Not Active");
        break;
    case kAux1Mode:
        copy_text(out, n, aux_mode_label((v >> 6) & 0x3u));
        break;
    case kAux1Function:
        std::snprintf(out, n, "%u", v & 0x3Fu);
        break;
    case kAux2Mode:
        copy_text(out, n, aux_mode_label((v >> 14) & 0x3u));
        break;
    case kAux2Function:
        std::snprintf(out, n, "%u", (v >> 8) & 0x3Fu);
        break;
    // read_item handles kShown itself and does not pass it here.
    case kShown:
        break;
    }
}

// Returns read_field's result, or kItemOutOfRange before anything is read, and leaves the failure
// text to read_block_item. On success the text is in g.value_text, whichever path made it.
int read_item(const Block &block, int32_t index, LastField &last)
{
    if (index < 0 || index >= block.count)
        return kItemOutOfRange;
    const Item &item = block.items[index];

    if (item.derived != kShown) {
        // The derived text takes the rendering's place, so the field is only
        // read. Both fields are plain 16-bit values: their raw value is the
        // register. After a failure the caller writes the value text.
        const int result = read_field(nullptr, 0, item.field, last);
        // Set after the read, so that the view's own label is what last holds afterwards, on
        // failure as well.
        last.name = item.name;
        if (result > 0)
            derive(item.derived, static_cast<unsigned>(last.raw) & 0xFFFFu, g.value_text,
                   sizeof g.value_text);
        return result;
    }

    // Blocks with a scratch size render here first and pass that size on as the limit, 32 bytes
    // for kStatus and 64 for kSettings. kIdentity renders straight into the value text.
    char scratch[64];
    char *out = block.scratch_size == 0 ? g.value_text : scratch;
    const std::size_t out_size = block.scratch_size == 0 ? sizeof g.value_text : block.scratch_size;
    const int result = read_field(out, out_size, item.field, last);
    last.name = item.name;
    if (out != g.value_text)
        copy_text(g.value_text, sizeof g.value_text, out);
    return result;
}

}  // namespace

const char *read_block_item(int32_t block, int32_t item)
{
    // Checked before the number is used as an index into kBlocks; 0, negatives and anything from 4
    // up end here without a field being read.
    if (block < 1 || block > static_cast<int32_t>(std::size(kBlocks))) {
        set_error(kMsgInvalidBlock);
        copy_text(g.value_text, sizeof g.value_text, kProgramError);
        return g.value_text;
    }
    // A result of 0 counts as a failure, and so does an item number outside the view. The text is
    // replaced only after read_item, which copies the scratch text over even when the read failed.
    if (read_item(kBlocks[block - 1], item, g.last) < 1) {
        copy_text(g.value_text, sizeof g.value_text, kProgramError);
        set_error(kMsgReadBlockField);
    }
    return g.value_text;
}

}  // namespace qd

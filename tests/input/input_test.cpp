// Whatever a host passes, at every export: null pointers for every text,
// empty and very long texts, texts with bytes above 127 or with printf
// directives, and negative, zero, boundary and huge numbers for every
// integer, among them numbers that equal a valid one in their low 16 bits.
// The process survives, every returned text stays terminated within its
// buffer, and the result is the one the interface gives for it.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "capture.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace {

constexpr char kLoopback[] = "127.0.0.1";
// A number such as kWrap + 14 = 65550 has 14 in its low 16 bits, and 14 is a field that exists. If
// the library cut its argument to 16 bits before the range check, these inputs would be taken for
// valid ones.
constexpr int kWrap = 65536;  // adds nothing to the low 16 bits

// Every text buffer of the library holds a terminator within its size.
void expect_bounded(const char *value_text)
{
    // memchr looks at no more than the given number of bytes, where strlen on an unterminated text
    // would run on past the buffer. The sizes count the terminator, so the longest value text that
    // passes has 31 characters, the longest suffix 15 and the longest error text 63.
    EXPECT_NE(std::memchr(value_text, '\0', 32), nullptr);
    EXPECT_NE(std::memchr(GetLastQFieldSufx(), '\0', 16), nullptr);
    EXPECT_NE(std::memchr(GetLastQProgramError(), '\0', 64), nullptr);
    const char *name = GetLastQFieldName();
    // The field name may be null, which counts as bounded; strlen must not be called on it then.
    if (name != nullptr) {
        EXPECT_LT(std::strlen(name), 64u);
    }
}

std::string long_text(std::size_t n, char c) { return std::string(n, c); }

// Texts that are no number and no address, whatever reads them.
std::vector<std::string> hostile_texts()
{
    // The literals are split in places because a hex escape takes in every hex digit that follows:
    // "\xa042" would be one escape with a value too large for a char, not a byte followed by "42".
    // Bytes above 127 are negative where char is signed, so they also try code that classifies
    // characters or uses them as an index.
    return {
        "",
        " ",
        long_text(100000, '7'),
        long_text(100000, ' '),
        long_text(4096, '.'),
        "%s%s%s%s%n%n%n%n",
        "%99999999d",
        "\xff\xfe\xfd\xfc",
        "\x80",
        "\xc3\xa9\xc3\xa8",
        std::string("\xa0") + "42",  // a no-break space in Latin-1: not white space
        "127.0.0.1\xff",
        std::string("\xb9", 1) + long_text(300, '\xe9'),
    };
}

// ---- connecting ------------------------------------------------------------

class ConnectInput : public qtest::Simulated {
  protected:
    // The message on stderr and the stored error text differ: the first has a space after the
    // colon and no line end, the second no space but a line end. The -1 from DisconnectQuentar
    // shows that the refused call left no connection behind.
    void expect_invalid(const char *ip, int32_t port)
    {
        qtest::Capture err(stderr);
        EXPECT_EQ(ConnectToQuentar(ip, port), -1);
        EXPECT_EQ(err.text(), "Quentar Connection failed: Invalid argument");
        EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Invalid argument\n");
        EXPECT_EQ(DisconnectQuentar(), -1);
        // Index 318 is one past the last field, so this call gives a text to measure without
        // reading a register. It comes after the comparison of the error text because a refused
        // read stores a message of its own.
        expect_bounded(GetFormatedQuentarFldVal(318));
    }
};

TEST_F(ConnectInput, AddressTextsAreRefusedBeforeAnyConnection)
{
    expect_invalid(nullptr, sim.port());
    for (const std::string &ip : hostile_texts()) {
        // Twenty characters identify the text; the longest ones would put 100000 characters into a
        // failure message.
        SCOPED_TRACE(ip.substr(0, 20));
        expect_invalid(ip.c_str(), sim.port());
    }
    // A valid address behind fifteen characters, and a terminator beyond.
    expect_invalid((std::string(kLoopback) + long_text(1000, ' ')).c_str(), sim.port());
    // Even a single line end behind a valid address is refused; it is not trimmed.
    expect_invalid("127.0.0.1\n", sim.port());
    EXPECT_EQ(sim.events().size(), 0u) << "nothing may reach the controller";
}

TEST_F(ConnectInput, PortsOutsideTcpAreRefusedEvenWhenTheirLowBitsFit)
{
    const int port = sim.port();
    // INT_MIN is a multiple of 65536, so INT_MIN + port, like the sums with kWrap, has the
    // simulator's port in its low 16 bits. With port 40000, kWrap + port is 105536, which would
    // become 40000 again in a 16-bit field and reach the listening simulator.
    for (const int32_t bad : {INT_MIN, INT_MIN + port, -kWrap + port, -1, 65536, kWrap + port,
                              2 * kWrap + port, INT_MAX}) {
        SCOPED_TRACE(bad);
        expect_invalid(kLoopback, bad);
    }
    EXPECT_EQ(sim.events().size(), 0u) << "a port taken modulo 65536 reaches the controller";
    // The boundaries themselves are ports.
    qtest::Capture err(stderr);
    // Port 0 passes the range check and fails only when the connection is tried, hence "Connection
    // refused" and not "Invalid argument". The good port afterwards shows that a failed attempt
    // does not block the next one.
    EXPECT_EQ(ConnectToQuentar(kLoopback, 0), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Quentar Connection failed:Connection refused\n");
    EXPECT_EQ(ConnectToQuentar(kLoopback, port), 251);
}

// ---- reading -----------------------------------------------------------------

class ReadInput : public qtest::Connected {};

TEST_F(ReadInput, NumbersOutsideTheCatalogueReadNothing)
{
    struct Bad {
        int32_t number;
        const char *error;
    };
    // The error text depends on the side of 4100 the number lies on: below it, negative numbers
    // included, the number is judged as a field index, from 4100 up as a register. 318, 4400 and
    // 20494 each lie one past the end of a valid range.
    const Bad numbers[] = {
        {INT_MIN,          "Feild_Invalid"   },
        {INT_MIN + 14,     "Feild_Invalid"   },
        {-kWrap + 14,      "Feild_Invalid"   },
        {-1,               "Feild_Invalid"   },
        {318,              "Feild_Invalid"   },
        {4099,             "Feild_Invalid"   },
        {4100,             "Register_Invalid"},
        {4400,             "Register_Invalid"},
        {20494,            "Register_Invalid"},
        {65535,            "Register_Invalid"},
        {kWrap,            "Register_Invalid"},
        {kWrap + 14,       "Register_Invalid"},
        {kWrap + 4115,     "Register_Invalid"},
        {2 * kWrap + 4115, "Register_Invalid"},
        {INT_MAX,          "Register_Invalid"},
    };
    for (const Bad &b : numbers) {
        SCOPED_TRACE(b.number);
        const char *text = GetFormatedQuentarFldVal(b.number);
        EXPECT_STREQ(text, "ProgramError");
        EXPECT_STREQ(GetLastQProgramError(), b.error);
        // A refused read sets the raw value to 9999, so a host cannot mistake the raw value of an
        // earlier read for this one.
        EXPECT_EQ(GetLastQrawDat(), 9999);
        // The number passed in may be negative, but the record of the last read must not hold it
        // as it stands.
        EXPECT_GE(GetLastQFieldNumber(), 0);
        EXPECT_GE(GetLastQModbus(), 0);
        expect_bounded(text);
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(ReadInput, BoundaryNumbersReadTheirField)
{
    // field index or register number -> register read
    const std::pair<int32_t, int> numbers[] = {
        {0,     4101 },
        {317,   20493},
        {4101,  4101 },
        {4399,  4399 },
        {16385, 16385},
        {16390, 16390},
        {20481, 20481},
        {20493, 20493}
    };
    for (const auto &[number, reg] : numbers) {
        SCOPED_TRACE(number);
        // Without this, requests() would still hold the reads of the previous number, which went
        // to another address.
        sim.clear_events();
        expect_bounded(GetFormatedQuentarFldVal(number));
        EXPECT_EQ(GetLastQModbus(), reg);
        // Requests carry an address counted from zero, one less than the register number: register
        // 4101 is asked for as 4100.
        for (const qsim::Event &e : requests())
            EXPECT_EQ(e.address, reg - 1);
    }
}

TEST_F(ReadInput, BlockAndItemNumbersOutsideTheBlocksReadNothing)
{
    // This good read fills the record of the last field with "Battery Volts", so that the item
    // loop below can see whether a refused item changed it. Its own request is then cleared, or
    // the final check for no requests would fail.
    ASSERT_STREQ(GetFormatedQuentarFldVal(14), "27.2");
    sim.clear_events();
    for (const int32_t block : {INT_MIN, -kWrap + 1, -1, 0, 4, kWrap + 1, kWrap + 2, INT_MAX}) {
        SCOPED_TRACE(block);
        const char *text = GetQFieldByBlock(block, 0);
        EXPECT_STREQ(text, "ProgramError");
        EXPECT_STREQ(GetLastQProgramError(), "InvalidBlockError");
        expect_bounded(text);
    }
    const int32_t items[] = {INT_MIN, -kWrap, -1, kWrap, kWrap + 1, INT_MAX};
    for (const int32_t block : {1, 2, 3}) {
        // The blocks hold 15, 23 and 25 items counted from 0, so these are the first numbers past
        // the end. The second value pushed below has the last valid item in its low bits: for
        // block 1 it is 65536 + 15 - 1 = 65550, which would be item 14 if cut to 16 bits.
        const int32_t first_outside = block == 1 ? 15 : block == 2 ? 23 : 25;
        std::vector<int32_t> bad(std::begin(items), std::end(items));
        bad.push_back(first_outside);
        bad.push_back(kWrap + first_outside - 1);
        for (const int32_t item : bad) {
            SCOPED_TRACE(std::to_string(block) + "/" + std::to_string(item));
            const char *text = GetQFieldByBlock(block, item);
            EXPECT_STREQ(text, "ProgramError");
            EXPECT_STREQ(GetLastQProgramError(), "ReadBlockFieldError");
            EXPECT_STREQ(GetLastQFieldName(), "Battery Volts");  // record untouched
            expect_bounded(text);
        }
    }
    EXPECT_TRUE(requests().empty());
}

TEST(CatalogueInput, IndicesOutsideTheCatalogueHaveNoRow)
{
    // The catalogue functions take indices only, so 4164 has no row although it lies among the
    // register numbers that a read accepts. No fixture is used, since a lookup needs no
    // connection.
    for (const int32_t i :
         {INT_MIN, INT_MIN + 63, -kWrap + 63, -1, 318, 4164, kWrap + 63, INT_MAX}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(GetIsQFieldWrite(i), 0);
        EXPECT_EQ(GetQFieldModbusReg(i), -1);
    }
    EXPECT_EQ(GetQFieldModbusReg(0), 4101);
    EXPECT_EQ(GetQFieldModbusReg(317), 20493);
}

// ---- writing -------------------------------------------------------------------

class WriteInput : public qtest::Connected {
  protected:
    // The values of the single-register writes that reached the controller.
    std::vector<uint16_t> written()
    {
        // Only functions 6 and 16, the Modbus writes of one and of several registers, are
        // collected; the read-back that follows a write is left out.
        std::vector<uint16_t> out;
        for (const qsim::Event &e : requests())
            if (e.function == 6 || e.function == 16)
                out.insert(out.end(), e.values.begin(), e.values.end());
        // Clearing makes each call report only what was written since the one before. Otherwise
        // the second text in a loop would be compared with the values of the first as well.
        sim.clear_events();
        return out;
    }
};

TEST_F(WriteInput, NumbersOutsideTheRegistersAreRefusedUnsent)
{
    // The list starts at 65537 and not at 65536, because a write accepts 65536 as its highest
    // register. The result -4 stands for a refused number, apart from -1 for a failed write and -2
    // for no connection.
    for (const int32_t n :
         {INT_MIN, INT_MIN + 4150, -kWrap + 4150, -1, 65537, kWrap + 4150, INT_MAX}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(writeQ16StringRegister(n, "5"), -4);
        EXPECT_STREQ(GetLastQProgramError(), "Register_Invalid");
    }
    EXPECT_TRUE(requests().empty());
}

TEST_F(WriteInput, BoundaryNumbersWriteTheirRegister)
{
    // field index 0-317 or register number 318-65536 -> PDU address
    const std::pair<int32_t, int> numbers[] = {
        {0,     4100 },
        {317,   20492},
        {318,   317  },
        {65535, 65534},
        {65536, 65535}
    };
    for (const auto &[number, address] : numbers) {
        SCOPED_TRACE(number);
        // 20493 takes half a password and goes on reading the serial number.
        EXPECT_EQ(writeQ16StringRegister(number, "5"), address == 20492 ? -3 : 5);
        const std::vector<qsim::Event> sent = requests();
        // ASSERT and not EXPECT, because the next lines index both elements.
        ASSERT_EQ(sent.size(), 2u);  // the write and its read-back
        EXPECT_EQ(sent[0].address, address);
        EXPECT_EQ(sent[1].address, address);
        sim.clear_events();
    }
}

TEST_F(WriteInput, ValueTextsOfAnyShapeWriteTheirNumber)
{
    // The pointer is kept and measured again after every write in the loop, so it has to stay
    // valid across those calls.
    const char *value_text = GetFormatedQuentarFldVal(14);
    sim.clear_events();
    EXPECT_EQ(writeQ16StringRegister(4150, nullptr), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Error While Writing to Quentar");
    EXPECT_TRUE(written().empty());

    // The text is read as a 32-bit number that stops at its limits, and the low 16 bits are
    // written: 2147483647 is 0x7FFFFFFF and gives 0xFFFF, -2147483648 is 0x80000000 and gives 0.
    // Leading spaces and zeros are skipped and reading ends at the first byte that is no digit.
    // The bytes 0xA0 and 0x85 do not count as white space, so the digits behind them are not
    // reached.
    const std::pair<std::string, uint16_t> texts[] = {
        {long_text(100000, '9'),         65535}, // stops at 2147483647
        {"-" + long_text(100000,                '9'),       0}, // -2147483648
        {long_text(100000,               ' ') + "42",                     42},
        {long_text(100000,'0') + "42",42},
        {"42" + long_text(100000, '\xff'),            42},
        {"%n%n%n%s",                0     },
        {"\xff\xfe"
         "42",              0              },
        {"\xa0"
         "42",0      },
        {"\x85"
         "7",  0},
        {"",                0                     },
    };
    for (const auto &[text, value] : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        // The result is the register value without a sign, so 65535 comes back as 65535 and cannot
        // be confused with the failure code -1.
        EXPECT_EQ(writeQ16StringRegister(4150, text.c_str()), value);
        EXPECT_EQ(written(), std::vector<uint16_t>{value});
        expect_bounded(value_text);
    }
}

TEST_F(WriteInput, PasswordTextsOfAnyShapeSendTwoWords)
{
    // The refused read puts a known message into the error text. A failed password write appends
    // to what is there instead of replacing it, so the text expected below starts with that
    // message.
    ASSERT_STREQ(GetFormatedQuentarFldVal(318), "ProgramError");  // "Feild_Invalid"
    EXPECT_EQ(SetWriteLockPassword(nullptr), -1);
    EXPECT_STREQ(GetLastQProgramError(), "Feild_Invalid  Writing Password To Reg 20492 Failed ");
    EXPECT_TRUE(written().empty());

    // The password is sent as a 32-bit number, high word first: 2147483647 goes out as 0x7FFF,
    // 0xFFFF, and -1 as two words of 0xFFFF.
    const std::pair<std::string, std::vector<uint16_t>> texts[] = {
        {long_text(100000,      '9'),           {0x7FFF, 0xFFFF}},
        {"-" + long_text(100000,                     '9'),              {0x8000, 0x0000}},
        {long_text(100000,     ' '),      {0, 0}},
        {"%s%s%s%n",             {0, 0}               },
        {"\xff\xfe\xfd",            {0, 0}       },
        {"-1" + long_text(1000,        '\x80'),     {0xFFFF, 0xFFFF}},
        {"", {0, 0}},
    };
    for (const auto &[text, words] : texts) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_EQ(SetWriteLockPassword(text.c_str()), 1);
        EXPECT_EQ(written(), words);
        EXPECT_NE(std::memchr(GetLastQProgramError(), '\0', 64), nullptr);
    }
    // A long earlier message: the failure text is cut, the message kept.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(SetWriteLockPassword(nullptr), -1);
    // The first message has 13 characters and each failure adds 39, which makes 52 after one
    // failure. Only 11 more fit, so the text stops at 63 and the terminator takes the last of the
    // 64 bytes.
    EXPECT_EQ(std::strlen(GetLastQProgramError()), 63u);
    // rfind with position 0 tests only the start of the text, so this checks that the oldest part
    // survives the cut.
    EXPECT_EQ(std::string(GetLastQProgramError()).rfind("Feild_Invalid  Writing", 0), 0u);
}

TEST_F(WriteInput, LogNumbersOutsideOneToSevenAreRefusedUnsent)
{
    for (const int32_t log : {INT_MIN, INT_MIN + 3, -kWrap + 3, -1, 0, 8, kWrap + 3, INT_MAX}) {
        SCOPED_TRACE(log);
        EXPECT_EQ(writeQLrFlag4354(log), -4);
        // The message must quote the number as passed, 65539 and not 3. INT_MIN gives the longest
        // text: 44 characters, 11 for the number and a space make 56, which still fits.
        EXPECT_EQ(std::string(GetLastQProgramError()),
                  "Error Invalid ClearLogsCat 4354 Log Number  " + std::to_string(log) + " ");
    }
    EXPECT_TRUE(requests().empty());
}

// ---- without a connection ------------------------------------------------------

TEST(UnconnectedInput, EveryExportAnswersWithoutTraffic)
{
    // Drops a connection that an earlier test in the same process may have left; the result is
    // ignored because there may be none.
    DisconnectQuentar();
    EXPECT_EQ(TestQuentarDll(), 1);
    // Here the missing connection is reported before the number or the null text is looked at, so
    // INT_MIN gives -2 and not -4. writeQLrFlag4354 below checks in the other order: INT_MAX gives
    // -4 even without a connection, and only a valid log number gets as far as -1.
    EXPECT_EQ(writeQ16StringRegister(INT_MIN, nullptr), -2);
    EXPECT_EQ(writeQ16StringRegister(4150, nullptr), -2);
    EXPECT_EQ(SetWriteLockPassword(nullptr), -1);
    EXPECT_EQ(SetWriteLockPassword(long_text(100000, '9').c_str()), -1);
    EXPECT_EQ(ForceEpromUpdateWrite(), -1);
    EXPECT_EQ(writeQLrFlag4354(INT_MAX), -4);
    EXPECT_EQ(writeQLrFlag4354(1), -1);
    qtest::Capture err(stderr);
    // Valid and invalid numbers are mixed on purpose, and only the bounds of the texts are
    // checked.
    for (const int32_t n : {INT_MIN, -1, 0, 5, 109, 317, 4210, INT_MAX})
        expect_bounded(GetFormatedQuentarFldVal(n));
    for (const int32_t b : {INT_MIN, 1, 2, 3, INT_MAX})
        for (const int32_t i : {INT_MIN, 0, 5, 22, INT_MAX})
            expect_bounded(GetQFieldByBlock(b, i));
    EXPECT_EQ(DisconnectQuentar(), -1);
}

}  // namespace

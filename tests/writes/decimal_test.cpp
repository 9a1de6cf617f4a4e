// Decimal texts as the two text-taking writes turn them into register
// values: what a register write and a password write put on the wire.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentardll.h"
#include "write_helpers.h"

namespace {

// This is the register number; the address on the wire is one lower, 4164.
constexpr int kAuxFunctionRegister = 4165;  // a plain 16-bit setting

struct RegisterText {
    const char *text;
    uint16_t value;  // the lower 16 bits of the converted number
};

void PrintTo(const RegisterText &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class WriteText : public qtest::Connected, public ::testing::WithParamInterface<RegisterText> {};

TEST_P(WriteText, WritesTheLowerSixteenBits)
{
    const RegisterText &c = GetParam();
    // The preset differs from every expected value, so even a case that expects 0 shows that the
    // write changed the register.
    sim.set(kAuxFunctionRegister, 0x1234);
    // The result is the unsigned register value: the text "-1" comes back as 65535, not as -1.
    EXPECT_EQ(writeQ16StringRegister(kAuxFunctionRegister, c.text), c.value) << error_text();
    const std::vector<qsim::Event> sent = requests();
    // A register write is followed by one read of the same register, both within the call.
    ASSERT_EQ(sent.size(), 2u);
    wtest::expect_write(sent[0], kAuxFunctionRegister - 1, c.value);
    wtest::expect_read(sent[1], kAuxFunctionRegister - 1);
    EXPECT_EQ(sim.get(kAuxFunctionRegister), c.value);
}

// Blanks and one sign may lead; digits count up to the first other character, and no digits give
// 0. The number is then limited to 32 bits before its lower half is taken. 4294967338 is 2^32 +
// 42, so wrapping would give 42, but the limit 0x7FFFFFFF gives 65535. Leading zeros do not count
// towards the limit.
INSTANTIATE_TEST_SUITE_P(
    Decimal, WriteText,
    ::testing::Values(RegisterText{"42", 42}, RegisterText{"  42", 42}, RegisterText{"+42", 42},
                      RegisterText{"42abc", 42}, RegisterText{"\t\n 7", 7}, RegisterText{"007", 7},
                      RegisterText{"", 0}, RegisterText{"abc", 0}, RegisterText{"- 5", 0},
                      RegisterText{"+-5", 0}, RegisterText{"-0", 0}, RegisterText{"-1", 65535},
                      RegisterText{"65535", 65535}, RegisterText{"65536", 0},
                      RegisterText{"65537", 1},
                      // Beyond 32 bits the value stops at the limit, it does not wrap:
                      // 2147483647 and -2147483648 keep 0xFFFF and 0x0000.
                      RegisterText{"99999999999", 65535}, RegisterText{"4294967338", 65535},
                      RegisterText{"2147483648", 65535}, RegisterText{"-99999999999", 0},
                      RegisterText{"-2147483649", 0},
                      RegisterText{"000000000000000000000000000042", 42}));

// Here the whole 32-bit number is sent, split into two words, where a register write keeps only
// the lower one.
struct PasswordText {
    const char *text;
    uint16_t upper;  // to register 20492
    uint16_t lower;  // to register 20493
};

void PrintTo(const PasswordText &c, std::ostream *os) { *os << '"' << c.text << '"'; }

class PasswordWords : public qtest::Connected,
                      public ::testing::WithParamInterface<PasswordText> {};

TEST_P(PasswordWords, UpperHalfFirstInOneRequest)
{
    const PasswordText &c = GetParam();
    // Both registers are read before the call, so the checks at the end compare with what was
    // there and need no fixed starting value.
    const uint16_t serial[] = {sim.get(20492), sim.get(20493)};
    EXPECT_EQ(SetWriteLockPassword(c.text), 1);
    const std::vector<qsim::Event> sent = requests();
    // Both words travel in one function-code-16 request starting at register 20492, and unlike the
    // register write no read-back follows.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].function, 16);
    EXPECT_EQ(sent[0].address, 20491);
    EXPECT_EQ(sent[0].quantity, 2);
    EXPECT_EQ(sent[0].values, (std::vector<uint16_t>{c.upper, c.lower}));
    // The controller does not keep the words where they can be read back.
    EXPECT_EQ(sim.get(20492), serial[0]);
    EXPECT_EQ(sim.get(20493), serial[1]);
}

// Negative numbers are split in two's complement: -305419896 is 0xEDCBA988, sent as 0xEDCB and
// 0xA988. Numbers beyond 32 bits stop at 0x7FFFFFFF or 0x80000000. A text without digits is not
// refused: "secret" sends two zero words, just as the empty text does, and the call still returns
// 1.
INSTANTIATE_TEST_SUITE_P(Decimal, PasswordWords,
                         ::testing::Values(PasswordText{"305419896", 0x1234, 0x5678},  // 0x12345678
                                           PasswordText{"42", 0, 42}, PasswordText{"65536", 1, 0},
                                           PasswordText{"-1", 0xFFFF, 0xFFFF},
                                           PasswordText{"-2", 0xFFFF, 0xFFFE},
                                           PasswordText{"-305419896", 0xEDCB, 0xA988},
                                           PasswordText{"2147483647", 0x7FFF, 0xFFFF},
                                           PasswordText{"99999999999", 0x7FFF, 0xFFFF},
                                           PasswordText{"-99999999999", 0x8000, 0x0000},
                                           PasswordText{"  +305419896xyz", 0x1234, 0x5678},
                                           PasswordText{"", 0, 0}, PasswordText{"secret", 0, 0}));

}  // namespace

// One field read through the exports, as a row of a table: what the
// controller holds, what the host gets back, and what went over the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"

namespace rtest {

struct ReadCase {
    int32_t number;                // what the host passes: field index or register
    int index;                     // the field index it names
    int reg;                       // the field's first register
    std::vector<uint16_t> values;  // preset in the controller from `reg` on
    std::string text;              // value text
    std::string unit;              // unit suffix
    int32_t raw;                   // raw value; 9999 when none was read
    int quantity;                  // registers asked for; 0: nothing is sent
};

inline std::string describe(const ReadCase &c)
{
    std::string s = "number " + std::to_string(c.number) + " values {";
    for (uint16_t v : c.values)
        s += " " + std::to_string(v);
    return s + " }";
}

// A connected library whose last read was a "Volts" field and whose error
// text holds "Feild_Invalid", so that a read shows what it replaces.
class Reads : public qtest::Connected {
  protected:
    static constexpr int kVoltsField = 14;  // "Battery Volts", register 4115

    void prime()
    {
        GetFormatedQuentarFldVal(318);
        sim.set(4115, 272);
        ASSERT_STREQ(GetFormatedQuentarFldVal(kVoltsField), "27.2");
        ASSERT_STREQ(GetLastQFieldSufx(), "Volts");
        ASSERT_STREQ(GetLastQProgramError(), "Feild_Invalid");
        sim.clear_events();
    }

    // The one request of the last read (or none), at the field's register.
    void expect_request(int reg, int quantity)
    {
        const std::vector<qsim::Event> sent = sim.requests();
        if (quantity == 0) {
            EXPECT_TRUE(sent.empty()) << sent.size() << " requests";
            return;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].function, 3);
        EXPECT_EQ(sent[0].unit, 255);
        EXPECT_EQ(sent[0].address, reg - 1);
        EXPECT_EQ(sent[0].quantity, quantity);
    }

    void expect_read(const ReadCase &c)
    {
        SCOPED_TRACE(describe(c));
        ASSERT_NO_FATAL_FAILURE(prime());
        for (std::size_t i = 0; i < c.values.size(); ++i)
            sim.set(c.reg + static_cast<int>(i), c.values[i]);
        const char *value = GetFormatedQuentarFldVal(c.number);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(std::string(value), c.text);
        EXPECT_EQ(std::string(GetLastQFieldSufx()), c.unit);
        EXPECT_EQ(GetLastQrawDat(), c.raw);
        EXPECT_EQ(GetLastQFieldNumber(), c.index);
        EXPECT_EQ(GetLastQModbus(), c.reg);
        EXPECT_STREQ(GetLastQProgramError(), "Feild_Invalid");
        expect_request(c.reg, c.quantity);
    }
};

}  // namespace rtest

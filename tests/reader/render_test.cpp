// Fields rendered by their own rule: labels for enumerations, the model and
// revision, the build date and the accessory values.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "fixture.h"
#include "quentar_sim.h"
#include "quentardll.h"
#include "read_case.h"

namespace {

using rtest::ReadCase;

// Checks fields whose text follows a rule of their own instead of a plain number format. Tables of
// Label pairs go to expect_labels, which turns each pair into a one-register ReadCase for
// expect_read; fields of two registers build their ReadCase directly. Since expect_read primes the
// record for each row, rows do not depend on one another. The raw value is expected to be the
// complete register content, even where the text shows one byte of it.
struct Label {
    uint16_t value;
    std::string text;
};

class Renderings : public rtest::Reads {
  protected:
    // A one-register field whose value shows as a label (unit " ").
    void expect_labels(int field, int reg, const std::vector<Label> &labels, const char *unit = " ")
    {
        // The register value serves twice, as preset and as expected raw value. With field 271,
        // the pair {75, "25"} becomes the row {271, 271, 4372, {75}, "25", "deg C", 75, 1}.
        for (const Label &l : labels)
            expect_read({field, field, reg, {l.value}, l.text, unit, l.value, 1});
    }
};

// clang-format 14 crashes aligning the label tables of this file; this one stays as written.
// clang-format off
TEST_F(Renderings, ChargeStageIsTheHighByte)
{
    // Puts the stage code into the high byte; stage(3, 0xFF) is 0x03FF, or 1023. The text for it
    // is "Absorb", but the raw value must still be 1023.
    auto stage = [](unsigned code, unsigned low = 0) {
        return static_cast<uint16_t>(code << 8 | low);
    };
    // Codes beyond the named stages get a label too, not a number. The rows for 17 and 18 stand on
    // both sides of the change from "Ravonel" to "EqMppt", and 255 is the highest code a byte can
    // hold.
    expect_labels(19, 4120,
                  {
                      {stage(0), "Resting"},
                      {stage(1), "1?"},
                      {stage(2), "2?"},
                      {stage(3), "Absorb"},
                      {stage(4), "BulkMppt"},
                      {stage(5), "Float"},
                      {stage(6), "FloatMppt"},
                      {stage(7), "Equalize"},
                      {stage(8), "Ravonel"},
                      {stage(9), "EqMppt"},
                      {stage(10), "Ravonel"},
                      {stage(17), "Ravonel"},
                      {stage(18), "EqMppt"},
                      {stage(255), "EqMppt"},
                      // the low byte is not shown
                      {stage(3, 0xFF), "Absorb"},
                      {stage(0, 9), "Resting"},
                      {stage(10, 3), "Ravonel"},
                  });
}
// clang-format on

TEST_F(Renderings, MpptModeLabelsAndNumbers)
{
    // The whole register selects the label: 256 has a zero low byte and must show "256", not the
    // label of 0. Blanks count in the comparison, as in " 6?" and "7? ". The labels of 16
    // characters check that the text stops at the end of its row.
    expect_labels(63, 4164,
                  {
                      {0,     "OFF - U-SET Voc%"}, // fills its row: 16 characters
                      {1,     "ON - U-SET Voc%" },
                      {2,     "OFF - Dynamic"   },
                      {3,     "ON - Dynamic"    },
                      {4,     "OFF - Wind Track"}, // fills its row
                      {5,     "ON - Wind Track" },
                      {6,     " 6?"             },
                      {7,     "7? "             },
                      {8,     "OFF - Legacy P&O"}, // fills its row
                      {9,     "ON - Legacy P&O" },
                      {10,    "OFF - SOLAR"     },
                      {11,    "ON - SOLAR"      },
                      {12,    "OFF -MicroHydro" },
                      {13,    "ON -MicroHydro"  },
                      {14,    "14"              },
                      {31,    "31"              },
                      {256,   "256"             },
                      {65535, "65535"           },
    });
}

TEST_F(Renderings, LedModeLabelsAndNumbersBeyond)
{
    // Value 5 is the first one past the labels. 256 would show "All Off" if just the low byte were
    // used.
    expect_labels(106, 4207,
                  {
                      {0,     "All Off"  },
                      {1,     "Vorn Mode"},
                      {2,     "Blinky"   },
                      {3,     "LED 1"    },
                      {4,     "LED 2"    },
                      {5,     "5"        },
                      {7,     "7"        },
                      {256,   "256"      },
                      {65535, "65535"    },
    });
}

TEST_F(Renderings, RestingReasonLabelsAndNumbersBeyond)
{
    // Numbers without a label occur inside the table as well as after it: 0, 20 and 21 show as
    // digits, like 35 and above. For 23 and 24 the text is empty, and the raw value of 23 or 24
    // instead of 9999 tells them from a failed read. The \x85 in label 30 is a single byte and is
    // compared as such.
    expect_labels(174, 4275,
                  {
                      {0,     "0"                              },
                      {1,     "1 Not enough power available"   },
                      {2,     " 2 Insane Ibatt Measurement"    },
                      {3,     "3 Negative Current PV input ?)" },
                      {4,     "4 Input Volt lower Battery V"   },
                      {5,     "5 Low Light"                    },
                      {6,     "6 FET temperature too high"     },
                      {7,     "7 Ground Fault Detected"        },
                      {8,     "8 Arc Fault Detected"           },
                      {9,     "9 Too much neg current"         },
                      {10,    "10 BatteryLessThan 8.0 V"       },
                      {11,    "11 Low Light"                   },
                      {12,    "12 Voc has gone down"           },
                      {13,    "13 Voc has gone up from last"   },
                      {14,    "14 Low Light"                   },
                      {15,    "15 VocHasGoneDown FromLast"     },
                      {16,    "16 Mppt MODE is OFF"            },
                      {17,    "17 PV input too high )"         },
                      {18,    "18 PV input too high"           },
                      {19,    "19 PV input too high"           },
                      {20,    "20"                             },
                      {21,    "21"                             },
                      {22,    "22 BatteryVoltAboveSetpoint"    },
                      {23,    ""                               }, // an empty label is still a value, not "ProgramError"
                      {24,    ""                               },
                      {25,    "25 Battery Volt high, Overshoot"}, // 31 characters
                      {26,    "26 Mode changed while running ?"}, // 31 characters
                      {27,    "27 bridge center =1023"         },
                      {28,    "28 NOT Resting&RELAY not engag" },
                      {29,    "29 WIND GRAPH is illegal"       },
                      {30,    "30 PkAmpsOverLimit\x85"         },
                      {31,    "31 Peak neg bat> 90.0 amps"     },
                      {32,    "32 Aux2 InputCommanded off."    },
                      {33,    "33 OCP ModeNotSolarOrPV-Uset"   },
                      {34,    "34 Peak neg bat> 90.0 amps"     },
                      {35,    "35"                             },
                      {1000,  "1000"                           },
                      {65535, "65535"                          },
    });
}

TEST_F(Renderings, ModelAndRevisionFromTheDeviceTypeCode)
{
    // Revision in the high byte, type in the low byte: code(3, 150) is 3 * 256 + 150 = 918.
    auto code = [](unsigned revision, unsigned type) {
        return static_cast<uint16_t>(revision << 8 | type);
    };
    // The rows (150, 251) and (251, 150) hold the same two bytes swapped, so a reader that mixed
    // them up would name the wrong model. An unknown type drops the revision from the text.
    expect_labels(0, 4101,
                  {
                      {code(3,   150), "Quentar 150, (Rev 3 )"     },
                      {code(1,   200), "Quentar 200, (Rev 1 )"     },
                      {code(255, 250), "Quentar 250, (Rev 255 )"   },
                      {code(0,   251), "Quentar 250 TR, (Rev 0 )"  },
                      {code(150, 251), "Quentar 250 TR, (Rev 150 )"},
                      {code(251, 150), "Quentar 150, (Rev 251 )"   },
                      {code(3,   100), "Unknown_Device"            },
                      {code(255, 100), "Unknown_Device"            },
                      {code(0,   0),   "Unknown_Device"            },
                      {code(0,   252), "Unknown_Device"            },
    });
}

// The low byte is unsigned before 50 is taken off, so 255 gives 205 and not -51. For 0xAB4B the
// low byte is 0x4B, or 75, which shows "25"; the raw value keeps both bytes.
TEST_F(Renderings, AccessoryTemperatureIsTheLowByteLessFifty)
{
    expect_labels(271, 4372,
                  {
                      {75,     "25" },
                      {0,      "-50"},
                      {50,     "0"  },
                      {255,    "205"},
                      {0xAB4B, "25" }, // the high byte is not shown
                      {0xFF00, "-50"},
    },
                  "deg C");
}

TEST_F(Renderings, BuildDateShowsMonthDayAndYear)
{
    // The month byte counts from 0, so it can index this table directly.
    const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto date = [](unsigned year, unsigned month, unsigned day, std::string text) {
        // The second register holds the month in its high byte and the day in its low byte: month
        // 10, day 30 is 0x0A1E. With the year 2024 (0x07E8) as low word, the expected raw value is
        // 0x0A1E07E8. The shift is done in uint32_t because a large month would overflow a signed
        // int.
        const uint16_t r1 = static_cast<uint16_t>(month << 8 | day);
        return ReadCase{
            1,
            1,
            4102,
            {static_cast<uint16_t>(year), r1},
            std::move(text),
            " ",
            static_cast<int32_t>(uint32_t{r1                          }
            << 16 | year),
            2
        };
    };
    // Day 30 is used for February too; the reader shows the bytes without checking that the date
    // exists.
    for (unsigned m = 0; m < 12; ++m)
        expect_read(date(2024, m, 30, std::string(months[m]) + "  30  2024 "));
    // Written out in full, so that this row does not lean on the table above: month 10 is
    // November.
    expect_read(date(2024, 10, 30, "Nov  30  2024 "));
    expect_read(date(0, 0, 0, "Jan  0  0 "));
    // Beyond the month names the month byte shows as its number.
    expect_read(date(2024, 12, 5, "12  5  2024 "));
    // All bits set in both registers; the expected raw value is then -1, while the text shows the
    // parts as unsigned numbers.
    expect_read(date(65535, 255, 255, "255  255  65535 "));
}

TEST_F(Renderings, AccessoryAmpHoursAreSigned)
{
    // The step is two because each value takes two registers; 4366, for example, is the second
    // half of the value at 4365.
    for (const int reg : {4365, 4367, 4369}) {
        const int field = reg - 4101;
        // The sign belongs to the joined 32 bits, not to the low word. {65535, 0x7FFF} must give
        // 2147483647; a sign-extended low word would give 2147418111.
        const ReadCase cases[] = {
            {field, field, reg, {65535, 65535},  "-1",          " Ah", -1,      2},
            {field, field, reg, {5, 0},          "5",           " Ah", 5,       2},
            {field, field, reg, {0, 1},          "65536",       " Ah", 65536,   2},
            {field, field, reg, {0, 0x8000},     "-2147483648", " Ah", INT_MIN, 2},
            {field, field, reg, {65535, 0x7FFF}, "2147483647",  " Ah", INT_MAX, 2},
        };
        for (const ReadCase &c : cases)
            expect_read(c);
    }
}

TEST_F(Renderings, DeviceIdIsUnsigned)
{
    // The same registers show "-1" in the accessory amp-hour fields. Here the text is unsigned,
    // and just the raw value is -1.
    expect_read({
        10, 10, 4111, {65535, 65535},
           "4294967295", " ", -1, 2
    });
    expect_read({
        10, 10, 4111, {1, 1},
           "65537", " ", 65537, 2
    });
}

// Format code 1 without a rendering of its own: read, but shown empty.
TEST_F(Renderings, FieldsWithoutRenderingShowAnEmptyValue)
{
    // The raw value and the single request show that the register was read; the empty text is the
    // result, where a failure would show "ProgramError".
    expect_read({12, 12, 4113, {1234}, "", " ", 1234, 1});
    // The offset of 4101 between index and register does not hold here: field 299 is register
    // 16385.
    expect_read({299, 299, 16385, {0x0102}, "", " ", 0x0102, 1});
    // A raw value from one register is not sign-extended, so 65535 stays 65535.
    expect_read({300, 300, 16386, {65535}, "", " ", 65535, 1});
}

}  // namespace

// The log: one entry per line whatever a device text or a peer put in it.
#include <gtest/gtest.h>

#include <string>

#include "base/log.h"
#include "capture.h"

namespace {

// Logs short texts at info level, captures stderr and checks that each control byte comes out as
// one blank while printable and UTF-8 bytes pass unchanged.
TEST(Log, ControlCharactersAreBlanked)
{
    const struct {
        const char *what;
        const char *text;
        const char *shown;
    } cases[] = {
        {"line feed",       "a\nb",         "a b"         },
        {"carriage return", "a\rb",         "a b"         },
        {"escape",          "a\x1b[2Jb",    "a [2Jb"      },
        {"tab and bell",    "a\tb\x07",     "a b "        },
        {"unit separator",  "a\x1f",        "a "          },
        {"printable kept",  "a~b \xc3\xa9", "a~b \xc3\xa9"},
    };
    qd::set_log_level("info");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        qtest::Capture err(stderr);
        qd::log_info("%s", c.text);
        const std::string line = err.text();
        EXPECT_NE(line.find(std::string(c.shown) + "\n"), std::string::npos) << line;
        // An empty capture would pass here, npos being equal to the wrapped size() - 1; the search
        // above rules that out.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    }
}

}  // namespace

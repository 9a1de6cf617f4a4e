// Parts of the discovery configurations that need no broker: the live
// page's address for the device page, and the "last command" message cut to
// what Home Assistant keeps of a state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "mqtt/discovery.h"

namespace {

TEST(PageUrl, OnlyWhereABrowserElsewhereReachesIt)
{
    struct Case {
        const char *address;
        int port;
        const char *host;
        const char *url;
    };
    const Case cases[] = {
        {"127.0.0.1",   9792, "pi", ""                          },
        {"127.0.0.53",  9792, "pi", ""                          },
        {"::1",         9792, "pi", ""                          },
        {"0.0.0.0",     9792, "pi", "http://pi:9792/"           },
        {"::",          9793, "pi", "http://pi:9793/"           },
        {"0.0.0.0",     9792, "",   ""                          },
        {"192.0.2.5",   9792, "pi", "http://192.0.2.5:9792/"    },
        {"2001:db8::5", 9792, "pi", "http://[2001:db8::5]:9792/"},
        {"192.0.2.5",   0,    "pi", ""                          },
    };
    for (const Case &c : cases)
        EXPECT_EQ(qd::page_url(c.address, c.port, c.host), c.url) << c.address << " " << c.port;
}

TEST(LastCommand, KeyAndResultCutTo255CharactersOnACharacterBoundary)
{
    const auto parsed = [](const std::string &text) { return nlohmann::json::parse(text); };
    EXPECT_EQ(parsed(qd::last_command_message("battery_float_voltage", "ok")),
              nlohmann::json({
                  {"key",    "battery_float_voltage"},
                  {"result", "ok"                   }
    }));
    const std::string ascii(300, 'x');
    EXPECT_EQ(parsed(qd::last_command_message("k", ascii))["result"], std::string(255, 'x'));
    // 254 ASCII characters, then two-byte ones: the 255th is kept whole.
    const std::string mixed = std::string(254, 'a') + "\xC2\xB0\xC2\xB0";
    EXPECT_EQ(parsed(qd::last_command_message("k", mixed))["result"],
              std::string(254, 'a') + "\xC2\xB0");
    // Bytes that are no UTF-8 still give JSON.
    EXPECT_NO_THROW(parsed(qd::last_command_message("k", "refused: \xFF\xFE")));
}

}  // namespace

// The live page in a real headless browser: quentard runs as a child against
// an in-process simulator, the browser opens the page the service serves,
// and the tests read what a person would see from the rendered DOM.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "browser.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "service_child.h"

namespace {

using namespace std::chrono_literals;
using svctest::Daemon;
using webtest::Browser;

constexpr int kPhoneWidth = 390;
constexpr int kPhoneHeight = 844;
constexpr int kDesktopWidth = 1280;
constexpr int kDesktopHeight = 900;

// The page's value of a field model key, as shown ("–" before any).
std::string shown(const std::string &key)
{
    return "(() => { const n = document.querySelector('#value-" + key +
           " .number'); return n ? n.textContent : null; })()";
}
std::string unit_of(const std::string &key)
{
    return "(() => { const n = document.querySelector('#value-" + key +
           " .unit'); return n ? n.textContent : null; })()";
}
std::string shows(const std::string &key, const std::string &text)
{
    return shown(key) + " === '" + text + "'";
}

class Page : public ::testing::Test {
  protected:
    // The service starts with the page, so that a test can set registers
    // first (the identity is read once per connection).
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        browser = std::make_unique<Browser>(kDesktopWidth, kDesktopHeight);
        ASSERT_TRUE(browser->ok()) << browser->error();
    }

    void TearDown() override
    {
        if (browser)
            webtest::expect_well_behaved(*browser, origin);
        browser.reset();
        service.reset();
    }

    void start_service(int port)
    {
        std::vector<std::string> args = {
            "--controller-host",     "127.0.0.1", "--controller-port", std::to_string(sim.port()),
            "--controller-name",     "web-test",  "--poll-interval",   "0.5",
            "--poll-settings-every", "2"};
        args.insert(args.end(), extra_args.begin(), extra_args.end());
        service = std::make_unique<Daemon>(args, std::vector<std::string>{}, port);
        if (service->ok())
            origin = "http://127.0.0.1:" + std::to_string(service->port()) + "/";
    }

    // Starts the service, opens the page and waits for its first status
    // event with values.
    void open_page()
    {
        start_service(0);
        ASSERT_TRUE(service->ok()) << service->log();
        ASSERT_TRUE(browser->open(service->url())) << browser->error();
        ASSERT_TRUE(browser->wait_until(shown("battery_voltage") + " !== null && " +
                                            shown("battery_voltage") + " !== '–'",
                                        10s))
            << browser->error() << "\n"
            << service->log();
    }

    std::string text(const std::string &expression)
    {
        const nlohmann::json v = browser->eval(expression);
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    qsim::Simulator sim{qtest::sim_options()};
    std::vector<std::string> extra_args;  // more flags for the service
    std::unique_ptr<Daemon> service;
    std::unique_ptr<Browser> browser;
    std::string origin;
};

TEST_F(Page, ShowsTheControllersValuesWithUnits)
{
    sim.set(4115, 263);     // battery 26.3 V
    sim.set(4116, 812);     // PV 81.2 V
    sim.set(4119, 345);     // 345 W out
    sim.set(4120, 3 << 8);  // stage 3: absorb
    sim.set(4132, 187);     // battery at 18.7 °C
    ASSERT_NO_FATAL_FAILURE(open_page());
    struct Case {
        const char *key;
        const char *text;
        const char *unit;
    };
    const Case cases[] = {
        {"battery_voltage",     "26.3", "V"  },
        {"pv_voltage",          "81.2", "V"  },
        {"output_power",        "345",  "W"  },
        {"battery_temperature", "18.7", "°C"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(text(shown(c.key)), c.text);
        EXPECT_EQ(text(unit_of(c.key)), c.unit);
    }
    EXPECT_EQ(text("document.getElementById('stage').textContent"), "Absorb");
    EXPECT_EQ(text("document.getElementById('connection').dataset.state"), "up");
    EXPECT_TRUE(browser->eval("document.getElementById('banner').hidden") == true);
    // Several sweeps on, with the controller answering, nothing is greyed:
    // not the identity read once per connection, not the settings read
    // every other sweep.
    const int events = std::stoi(text("document.documentElement.dataset.events"));
    ASSERT_TRUE(browser->wait_until(
        "Number(document.documentElement.dataset.events) >= " + std::to_string(events + 6), 10s));
    EXPECT_EQ(browser->eval("[...document.querySelectorAll('main .stale')].map(n => n.id || "
                            "n.dataset.key)"),
              nlohmann::json::array());
}

TEST_F(Page, CardsOfBlocksNotPolledAreLeftOut)
{
    extra_args = {"--poll-blocks", "status"};
    ASSERT_NO_FATAL_FAILURE(open_page());
    EXPECT_EQ(browser->eval(R"([...document.querySelectorAll('main section')]
        .filter(s => !s.hidden).map(s => s.getAttribute('aria-labelledby')))"),
              nlohmann::json::parse(R"(["status-heading", "charts-heading",
                  "temperatures-heading", "more-heading", "identity-heading"])"));
}

TEST_F(Page, IsLightAndReadableWithoutSight)
{
    ASSERT_NO_FATAL_FAILURE(open_page());
    // The page's own files, as the browser received them.
    const nlohmann::json bytes = browser->eval(R"(performance.getEntriesByType('navigation')
        .concat(performance.getEntriesByType('resource'))
        .filter(e => /\/(|index\.html|app\.css|app\.js)$/.test(new URL(e.name).pathname))
        .reduce((sum, e) => sum + e.decodedBodySize, 0))");
    ASSERT_TRUE(bytes.is_number());
    EXPECT_GT(bytes.get<double>(), 1000);
    EXPECT_LT(bytes.get<double>(), 100 * 1024);
    // One h1; every section named by its heading; every value named by its
    // term; the banner is an alert and the connection line a live region.
    EXPECT_EQ(browser->eval("document.querySelectorAll('h1').length"), 1);
    EXPECT_EQ(browser->eval(R"([...document.querySelectorAll('section')].filter(s => {
        const h = document.getElementById(s.getAttribute('aria-labelledby'));
        return !h || !/^H[2-6]$/.test(h.tagName) || !h.textContent.trim(); }).length)"),
              0);
    EXPECT_EQ(browser->eval(R"([...document.querySelectorAll('dl div')]
        .filter(d => !d.querySelector('dt') || !d.querySelector('dt').textContent.trim()).length)"),
              0);
    EXPECT_GT(browser->eval("document.querySelectorAll('dl div').length").get<int>(), 20);
    EXPECT_EQ(text("document.getElementById('banner').getAttribute('role')"), "alert");
    EXPECT_EQ(text("document.getElementById('connection').getAttribute('aria-live')"), "polite");
    // Charts say in words what they show.
    EXPECT_TRUE(browser->wait_until(
        R"(/^Battery voltage over the last (hour|[0-9]+ min): from /.test(
            document.querySelector('#chart-battery_voltage svg').getAttribute('aria-label')))",
        20s))
        << browser->error();
}

TEST_F(Page, ValueChangedInTheControllerAppearsWithoutReload)
{
    sim.set(4115, 272);
    ASSERT_NO_FATAL_FAILURE(open_page());
    EXPECT_EQ(text(shown("battery_voltage")), "27.2");
    browser->eval("window.notReloaded = true");
    const int events = std::stoi(text("document.documentElement.dataset.events"));

    sim.set(4115, 251);  // 25.1 V from the next sweep on
    ASSERT_TRUE(browser->wait_until(shows("battery_voltage", "25.1"), 20s)) << browser->error();
    EXPECT_TRUE(browser->eval("window.notReloaded") == true);
    EXPECT_GT(std::stoi(text("document.documentElement.dataset.events")), events);
    // The chart took the new value too.
    EXPECT_TRUE(browser->wait_until(
        "document.querySelector('#chart-battery_voltage .last').textContent === '25.1 V'", 20s))
        << browser->error();
}

TEST_F(Page, StoppedControllerShowsNotAnsweringAndGreysTheValues)
{
    ASSERT_NO_FATAL_FAILURE(open_page());
    EXPECT_TRUE(browser->eval("document.getElementById('banner').hidden") == true);
    const std::string color = "getComputedStyle(document.querySelector('#status dd')).color";
    const std::string live_color = text(color);
    sim.stop();
    ASSERT_TRUE(browser->wait_until("!document.getElementById('banner').hidden", 10s))
        << browser->error();
    EXPECT_EQ(text("document.getElementById('banner-text').textContent"),
              "controller not answering");
    EXPECT_EQ(text("document.getElementById('connection').dataset.state"), "down");
    // The last values stay, in grey.
    EXPECT_EQ(text(shown("battery_voltage")), "27.2");
    EXPECT_EQ(browser->eval(R"([...document.querySelectorAll('#status > div')]
        .every(d => d.classList.contains('stale')))"),
              true);
    EXPECT_NE(text(color), live_color);
}

// What the connection line and the alert banner say from the page's first
// moment: "connecting" until the event stream opens, never "not reachable"
// (an alert screen readers announce) while nothing has failed.
TEST_F(Page, StartsAsConnectingNotAsUnreachable)
{
    ASSERT_TRUE(browser->add_init_script(R"(
        window.seen = [];
        document.addEventListener('DOMContentLoaded', () => {
          const note = () => seen.push(document.getElementById('connection').dataset.state + ':' +
                                       (document.getElementById('banner').hidden ? '-' : 'alert'));
          note();
          new MutationObserver(note).observe(document.getElementById('connection'),
                                             {attributes: true});
          new MutationObserver(note).observe(document.getElementById('banner'), {attributes: true});
        });)"))
        << browser->error();
    start_service(0);
    ASSERT_TRUE(service->ok()) << service->log();
    // The page as served starts as connecting, not as unreachable.
    EXPECT_NE(svctest::get(service->port(), "/").body.find("data-state=\"connecting\""),
              std::string::npos);
    for (int load = 0; load < 5; ++load) {
        SCOPED_TRACE(load);
        ASSERT_TRUE(browser->open(service->url())) << browser->error();
        ASSERT_TRUE(browser->wait_until(
            "document.getElementById('connection').dataset.state === 'up'", 10s))
            << text("window.seen");
        const std::string seen = text("window.seen");
        EXPECT_EQ(seen.find("offline"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("alert"), std::string::npos) << seen;
        // The first state seen is "connecting", or already "up" where the
        // stream opened before the document finished loading.
        EXPECT_TRUE(seen.rfind("[\"connecting:-\"", 0) == 0 || seen.rfind("[\"up:-\"", 0) == 0)
            << seen;
    }
}

// A service that stops sending (SIGSTOP: its connections stay open, so the
// stream does not fail) greys every value 2.5 poll intervals (at least 3 s)
// after its last event, and the values come back when it does.
TEST_F(Page, FrozenServiceGreysEveryValue)
{
    ASSERT_NO_FATAL_FAILURE(open_page());
    const std::string all_grey = R"([...document.querySelectorAll('main dl > div')]
        .every(d => d.classList.contains('stale')))";
    const std::string none_grey = R"(![...document.querySelectorAll('#status > div')]
        .some(d => d.classList.contains('stale')))";
    ASSERT_TRUE(browser->wait_until(none_grey, 20s));
    ASSERT_EQ(kill(service->pid(), SIGSTOP), 0);
    const auto frozen = std::chrono::steady_clock::now();
    const bool greyed = browser->wait_until(all_grey, 6s);
    const auto after = std::chrono::steady_clock::now() - frozen;
    // Read while still frozen: once it runs again its next event says "up".
    const std::string state = text("document.getElementById('connection').dataset.state");
    kill(service->pid(), SIGCONT);
    ASSERT_TRUE(greyed) << "values still shown as current after a frozen service";
    EXPECT_GE(after, 2500ms);  // not at once: 3 s at the poll interval of 0.5 s
    EXPECT_EQ(state, "stale");
    EXPECT_TRUE(browser->wait_until(none_grey, 20s)) << "the values did not come back";
}

// How values read: the header's two parts apart, durations in hours and
// minutes, a state by its text, identity texts on one line on a phone,
// a chart of a flat value with a scale, no command among the settings.
TEST_F(Page, ShowsValuesAsAPersonReadsThem)
{
    sim.set(4138, 5400);  // float time today: 5400 s
    sim.set(4275, 0);     // resting reason 0: none
    ASSERT_NO_FATAL_FAILURE(open_page());
    ASSERT_TRUE(browser->resize(kPhoneWidth, kPhoneHeight, true)) << browser->error();
    ASSERT_TRUE(
        browser->wait_until("document.getElementById('connection').dataset.state === 'up'", 20s));
    EXPECT_NE(text("document.getElementById('connection').innerText.replace(/\\s+/g, ' ')")
                  .find("Controller answering · Values from "),
              std::string::npos)
        << text("document.getElementById('connection').innerText");
    EXPECT_EQ(text(shown("float_time_today")), "1 h 30 min");
    EXPECT_EQ(text(unit_of("float_time_today")), "");
    EXPECT_EQ(text(shown("resting_reason")), "Not resting");
    for (const char *key : {"mac_address", "software_date", "ip_address"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(browser->eval("(() => { const n = document.querySelector('#value-" +
                                std::string(key) +
                                " .number'); return n ? n.getClientRects().length : -1; })()"),
                  1);
    }
    EXPECT_EQ(
        browser->eval("document.querySelector('#settings [data-key=\"clear_logs_command\"]')"),
        nullptr);
    EXPECT_EQ(browser->eval("document.querySelector('#more [data-key=\"clear_logs_command\"]')"),
              nullptr);
    // A fresh service: the battery voltage has not moved, yet its chart has a
    // scale of two different ends.
    ASSERT_TRUE(browser->wait_until(
        "document.querySelector('#chart-battery_voltage .last').textContent !== ''", 20s));
    const std::string ends =
        text(R"([...document.querySelectorAll('#chart-battery_voltage text.axis')]
        .map(t => t.textContent).join('|'))");
    const std::size_t bar = ends.find('|');
    ASSERT_NE(bar, std::string::npos) << ends;
    EXPECT_NE(ends.substr(0, bar), ends.substr(bar + 1)) << ends;
}

TEST_F(Page, ReconnectsByItselfAfterTheServiceRestarts)
{
    ASSERT_NO_FATAL_FAILURE(open_page());
    const int port = service->port();
    service->terminate();
    ASSERT_TRUE(browser->wait_until("document.getElementById('connection').dataset.state === "
                                    "'offline'",
                                    20s))
        << browser->error();
    EXPECT_EQ(text("document.getElementById('banner-text').textContent"), "service not reachable");

    sim.set(4115, 248);
    start_service(port);
    ASSERT_TRUE(service->ok()) << service->log();
    ASSERT_TRUE(browser->wait_until(shows("battery_voltage", "24.8"), 15s)) << browser->error();
    EXPECT_TRUE(browser->eval("document.getElementById('banner').hidden") == true);
}

TEST_F(Page, DeviceTextsAreShownAsText)
{
    // The controller's name registers hold "<b>Q</b>", two characters a
    // register, the first in the low byte.
    sim.set(4210, {0x623C, 0x513E, 0x2F3C, 0x3E62});
    // Resting reason 30, whose label ends in a byte that is no UTF-8.
    sim.set(4275, 30);
    ASSERT_NO_FATAL_FAILURE(open_page());
    EXPECT_EQ(text(shown("device_name")), "<b>Q</b>");
    EXPECT_EQ(browser->eval("document.querySelectorAll('main b').length"), 0);
    EXPECT_EQ(text(shown("resting_reason")).rfind("30 PkAmpsOverLimit", 0), 0U);
    // And the stream goes on after that document.
    const int events = std::stoi(text("document.documentElement.dataset.events"));
    EXPECT_TRUE(browser->wait_until(
        "Number(document.documentElement.dataset.events) > " + std::to_string(events), 20s));
}

TEST_F(Page, FitsAPhoneAndADesktopAndKeepsScreenshots)
{
    ASSERT_NO_FATAL_FAILURE(open_page());
    struct Case {
        const char *name;
        int width;
        int height;
        bool mobile;
    };
    const Case cases[] = {
        {"phone",   kPhoneWidth,   kPhoneHeight,   true },
        {"desktop", kDesktopWidth, kDesktopHeight, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(browser->resize(c.width, c.height, c.mobile)) << browser->error();
        ASSERT_TRUE(browser->wait_until("innerWidth === " + std::to_string(c.width), 20s));
        // Nothing wider than the screen, so no sideways scrolling.
        EXPECT_LE(browser->eval("document.documentElement.scrollWidth").get<int>(), c.width);
        const int columns = browser
                                ->eval("getComputedStyle(document.querySelector('main'))"
                                       ".gridTemplateColumns.split(' ').length")
                                .get<int>();
        if (c.mobile)
            EXPECT_EQ(columns, 1);
        else
            EXPECT_GE(columns, 3);
        const std::string path = webtest::artefact_dir() + "/page-" + c.name + ".png";
        ASSERT_TRUE(browser->screenshot(path)) << browser->error();
        std::ifstream png(path, std::ios::binary);
        std::string head(8, '\0');
        png.read(head.data(), 8);
        EXPECT_EQ(head, std::string("\x89PNG\r\n\x1a\n", 8));
    }
}

}  // namespace

namespace {

TEST(Demo, PrintsThePageAndShowsTheSimulatedController)
{
    Daemon demo({"--demo"});
    ASSERT_TRUE(demo.ok()) << demo.log();
    EXPECT_NE(demo.banner().find("demo: open " + demo.url() + " in a browser"), std::string::npos)
        << demo.banner();
    Browser browser(kDesktopWidth, kDesktopHeight);
    ASSERT_TRUE(browser.ok()) << browser.error();
    ASSERT_TRUE(browser.open(demo.url())) << browser.error();
    ASSERT_TRUE(
        browser.wait_until("/^[0-9]+\\.[0-9]$/.test(" + shown("battery_voltage") + ")", 10s))
        << browser.error() << "\n"
        << demo.log();
    EXPECT_TRUE(browser.eval(unit_of("battery_voltage")) == "V");
    EXPECT_TRUE(browser.eval("document.getElementById('title').textContent.endsWith('demo')") ==
                true);
    EXPECT_TRUE(browser.page_errors().empty());
}

}  // namespace

// The page's history views in headless Chromium, after the service was
// restarted: what they show comes from the history file, not from memory.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "browser.h"
#include "fixture.h"
#include "quentar_sim.h"
#include "service_child.h"
#include "solar_day.h"

namespace {

using namespace std::chrono_literals;
using svctest::Daemon;
using webtest::Browser;

class HistoryPage : public ::testing::Test {
  protected:
    void SetUp() override
    {
        qsim::Options options = qtest::sim_options();
        qsim::SolarDay sun;
        sun.length = 2000ms;  // a day in two seconds, its counters reset at dawn
        sun.start_phase = 0.3;
        options.live_registers = qsim::solar_live(sun);
        sim = std::make_unique<qsim::Simulator>(options);
        ASSERT_TRUE(sim->start());
    }

    void TearDown() override
    {
        if (browser)
            webtest::expect_well_behaved(*browser, origin);
        browser.reset();
        service.reset();
    }

    std::unique_ptr<Daemon> start_service()
    {
        auto d = std::make_unique<Daemon>(std::vector<std::string>{
            "--controller-host", "127.0.0.1", "--controller-port", std::to_string(sim->port()),
            "--controller-name", "web-test", "--poll-interval", "0.1", "--history-enabled", "true",
            "--history-path", dir.file("history.db")});
        EXPECT_TRUE(d->ok()) << d->log();
        return d;
    }

    std::string text(const std::string &expression)
    {
        const nlohmann::json v = browser->eval(expression);
        return v.is_string() ? v.get<std::string>() : v.dump();
    }

    qtest::TempDir dir;
    std::unique_ptr<qsim::Simulator> sim;
    std::unique_ptr<Daemon> service;
    std::unique_ptr<Browser> browser;
    std::string origin;
};

TEST_F(HistoryPage, ShowsTheDaysAndTheRangesFromTheFileAfterARestart)
{
    service = start_service();
    ASSERT_TRUE(service->ok());
    // Two whole days and a bit: about five seconds of the simulator.
    ASSERT_TRUE(svctest::eventually(
        [&] {
            const auto j = nlohmann::json::parse(svctest::get(service->port(), "/api/v1/days").body,
                                                 nullptr, false);
            return j.is_object() && j["days"].size() >= 3;
        },
        15s));
    ASSERT_EQ(service->terminate(), 0);

    service = start_service();
    ASSERT_TRUE(service->ok());
    // The page asks for the history as it opens and then once a minute: it
    // is opened once the service answers from its file again, not before.
    ASSERT_TRUE(svctest::eventually(
        [&] {
            return svctest::get(service->port(), "/api/v1/days").status == 200 &&
                   svctest::get(service->port(), "/api/v1/history?from=-3600").status == 200;
        },
        20s))
        << service->log();
    origin = "http://127.0.0.1:" + std::to_string(service->port()) + "/";
    browser = std::make_unique<Browser>(1280, 900);
    ASSERT_TRUE(browser->ok()) << browser->error();
    ASSERT_TRUE(browser->open(service->url())) << browser->error();
    ASSERT_TRUE(browser->wait_until("!document.getElementById('history').hidden", 20s))
        << browser->error();
    // The days' bars, today against yesterday at the top.
    ASSERT_TRUE(
        browser->wait_until("Number(document.getElementById('hist-days').dataset.bars) >= 3", 20s));
    EXPECT_EQ(text("document.getElementById('today').textContent.slice(0, 6)"), "Today ");
    EXPECT_NE(text("document.getElementById('today').textContent").find("yesterday"),
              std::string::npos);
    EXPECT_GE(browser->eval("document.querySelectorAll('#hist-months rect.bar').length").get<int>(),
              1);

    // Each range asks the file for the source that holds it.
    struct Case {
        const char *range;
        const char *source;
    };
    const Case cases[] = {
        {"hour", "from raw"     },
        {"day",  "from minutes" },
        {"week", "from minutes" },
        {"year", "from quarters"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.range);
        browser->eval(std::string("document.querySelector('#hist-range [data-range=\"") + c.range +
                      "\"]').click()");
        EXPECT_TRUE(browser->wait_until(
            std::string("document.getElementById('hist-source').textContent.startsWith('") +
                c.source + "')",
            20s))
            << text("document.getElementById('hist-source').textContent");
        EXPECT_EQ(
            text("document.querySelector('#hist-range [aria-pressed=\"true\"]').dataset.range"),
            c.range);
    }
    // The hour of the file: the battery's sweeps before the restart.
    browser->eval("document.querySelector('#hist-range [data-range=\"hour\"]').click()");
    EXPECT_TRUE(browser->wait_until(
        "Number(document.querySelector('#hist-charts figure[data-key=\"battery_voltage\"]')"
        "?.dataset.points) >= 2",
        20s));
    browser->screenshot(webtest::artefact_dir() + "/history.png");
}

}  // namespace

// Headless Chromium driven over its DevTools protocol through
// --remote-debugging-pipe: commands go to the browser's descriptor 3 and
// answers come from its descriptor 4, each a JSON message ended by a NUL
// byte. Every wait is bounded; the browser and everything it started are
// killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace webtest {

using std::chrono::milliseconds;

class Browser {
  public:
    // Starts the browser with an empty page of the given size. ok() tells
    // whether it came up; error() says why not.
    Browser(int width, int height);
    ~Browser();
    Browser(const Browser &) = delete;
    Browser &operator=(const Browser &) = delete;

    bool ok() const { return session_.size() > 0; }
    const std::string &error() const { return error_; }

    // Runs `script` in every document loaded from now on, before the page's
    // own scripts (to watch what a page does from its first moment).
    bool add_init_script(const std::string &script);
    // Loads `url` and waits until its document has been parsed.
    bool open(const std::string &url, milliseconds limit = milliseconds(10000));
    // The value of a JavaScript expression in the page, as JSON (null on an
    // exception or a timeout, with error() telling which).
    nlohmann::json eval(const std::string &expression, milliseconds limit = milliseconds(5000));
    // Evaluates `expression` every 50 ms until it is true or `limit` passed.
    bool wait_until(const std::string &expression, milliseconds limit);
    // Page size in CSS pixels; `mobile` also emulates a phone's viewport.
    bool resize(int width, int height, bool mobile);
    // A PNG of the whole page written to `path`, or of its top `height`
    // pixels.
    bool screenshot(const std::string &path, int height = 0);

    // What the page did: uncaught exceptions and console errors, and the URL
    // of every request it sent (at most a few hundred of each are kept).
    const std::vector<std::string> &page_errors() const { return page_errors_; }
    const std::vector<std::string> &requests() const { return requests_; }

  private:
    nlohmann::json call(const std::string &method, const nlohmann::json &params, milliseconds limit,
                        bool on_page = true);
    bool send(const nlohmann::json &message);
    bool next_message(nlohmann::json &message, std::chrono::steady_clock::time_point deadline);
    void note_event(const nlohmann::json &message);
    bool start(int width, int height);
    void stop();

    pid_t pid_ = -1;
    int to_browser_ = -1;
    int from_browser_ = -1;
    std::string profile_;
    std::string pending_;  // bytes read after the last complete message
    int next_id_ = 1;
    std::string session_;
    std::string error_;
    std::vector<std::string> page_errors_;
    std::vector<std::string> requests_;
};

// Whatever a test did, the page threw nothing and asked nothing of any
// address but `origin` (a gtest failure for each that it did).
void expect_well_behaved(const Browser &browser, const std::string &origin);

// The folder where tests leave screenshots for people to look at.
std::string artefact_dir();

}  // namespace webtest

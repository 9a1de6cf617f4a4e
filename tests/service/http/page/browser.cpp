/*
 * Runs a headless Chromium as a child process and turns its stream of messages into blocking
 * calls. start() forks it, opens a page and stores the session id that later calls carry; stop()
 * undoes whatever part of that was done. Commands pass through call(), which sends one message and
 * reads with next_message() until the answer with the same id comes, handing events met on the way
 * to note_event(). Page errors and requests are therefore collected only while a call is reading.
 * There is no locking, so two threads must not use one Browser at once.
 */
#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"

namespace webtest {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kKeep = 400;  // page errors and requests remembered

std::string browser_path()
{
    // A variable that is set but empty counts as unset. The value must be a path, because execv()
    // does not search PATH.
    if (const char *p = std::getenv("QUENTAR_CHROMIUM"); p != nullptr && *p != '\0')
        return p;
    return "/usr/bin/chromium";
}

// The flags of a browser that stays on this machine: no first-run work, no
// background downloads, every host name but the loopback ones unresolvable.
std::vector<std::string> browser_args(const std::string &profile, int width, int height)
{
    // The first element serves both as the program to execute and as its argv[0]. The profile
    // folder is new for each start, so no state carries over from another run.
    return {
        browser_path(),
        "--headless=new",
        "--no-sandbox",  // the tests may run as root
        "--disable-gpu",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-extensions",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
        "--no-pings",
        "--metrics-recording-only",
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--mute-audio",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height),
        "--user-data-dir=" + profile,
        "--remote-debugging-pipe",
        "about:blank"};
}

// Collects six bits per character and emits a byte whenever eight are there. "TWF" gives 19, 22,
// 5: after two characters 12 bits are held, the top eight are 77 ('M') and four stay; the third
// makes ten and yields 97 ('a'). Bits left over at the end are dropped.
std::string base64_decode(const std::string &in)
{
    std::array<int, 256> value{};
    value.fill(-1);
    const char *alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        value[static_cast<unsigned char>(alphabet[i])] = i;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (const char c : in) {
        const int v = value[static_cast<unsigned char>(c)];
        if (v < 0)
            continue;  // '=' padding and line ends
        bits = (bits << 6U) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already emitted stay in the upper part of `bits`; the mask cuts them off, and
            // later shifts push them out of the unsigned value.
            out.push_back(static_cast<char>((bits >> static_cast<unsigned>(count)) & 0xFFU));
        }
    }
    return out;
}

// Once the list is full, new entries are dropped, so the earliest ones are what remains.
void keep(std::vector<std::string> &list, std::string text)
{
    if (list.size() < kKeep)
        list.push_back(std::move(text));
}

}  // namespace

std::string artefact_dir()
{
    std::string dir = QUENTAR_WEB_ARTEFACTS;
    std::filesystem::create_directories(dir);
    return dir;
}

// After a failed start, stop() empties session_, which makes ok() false, but leaves error_ for the
// caller to read.
Browser::Browser(int width, int height)
{
    if (!start(width, height))
        stop();
}

Browser::~Browser() { stop(); }

bool Browser::start(int width, int height)
{
    // mkdtemp() writes the final name into this array, so it cannot be a string literal.
    char tmpl[] = "/tmp/quentar-web-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "no profile folder";
        return false;
    }
    profile_ = tmpl;
    int to[2];
    int from[2];
    // Close-on-exec keeps the test's own pipe ends out of the browser. If it inherited the write
    // end of its command pipe, it would not see that pipe close in stop().
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) {
        error_ = "no pipes";
        return false;
    }
    const std::vector<std::string> args = browser_args(profile_, width, height);
    // The pointers refer to the strings in `args`, which must stay unchanged until execv().
    // Building the list before fork() spares the child any allocation, which could hang on a lock
    // held by another thread.
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
        // Its own process group, so that the renderers go with it; and it
        // dies with the test.
        setpgid(0, 0);
        // Linux sends this signal when the thread that forked ends, so a Browser has to be created
        // on a thread that outlives its use.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Lift both ends above 4 first: either may already sit on 3 or 4.
        const int in = fcntl(to[0], F_DUPFD, 10);
        const int out = fcntl(from[1], F_DUPFD, 10);
        // The copies made by dup2() do not inherit close-on-exec, so 3 and 4 stay open across
        // execv().
        dup2(in, 3);
        dup2(out, 4);
        const int null = ::open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        // Reached only if execv() failed. _exit() skips the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    close(to[0]);
    close(from[1]);
    to_browser_ = to[1];
    from_browser_ = from[0];
    // Checked only after the pipe ends are stored, so that stop() closes them on this path too.
    if (pid_ < 0) {
        error_ = "fork failed";
        return false;
    }
    // Done in the parent as well as in the child, so the group exists whichever of them runs
    // first; stop() signals it by this number.
    setpgid(pid_, pid_);

    // This call and the next go to the browser itself, since no page session exists yet. A failed
    // call gives null, for which contains() is false.
    const nlohmann::json target = call("Target.createTarget",
                                       {
                                           {"url", "about:blank"}
    },
                                       milliseconds(20000), false);
    if (!target.contains("targetId")) {
        error_ = "the browser did not start (" + browser_path() + "): " + error_;
        return false;
    }
    const nlohmann::json attached = call("Target.attachToTarget",
                                         {
                                             {"targetId", target["targetId"]},
                                             {"flatten",  true              }
    },
                                         milliseconds(10000), false);
    if (!attached.contains("sessionId"))
        return false;
    session_ = attached["sessionId"].get<std::string>();
    // Without these the page's events, which note_event() reads, would not be sent.
    for (const char *domain : {"Page.enable", "Runtime.enable", "Network.enable"})
        call(domain, nlohmann::json::object(), milliseconds(5000));
    return resize(width, height, false);
}

// May run more than once: each resource is marked as released, so the destructor finds nothing to
// do after a failed start.
void Browser::stop()
{
    if (to_browser_ >= 0)
        close(to_browser_);  // the browser ends when its pipe closes
    to_browser_ = -1;
    if (pid_ > 0) {
        int status = 0;
        const auto deadline = Clock::now() + milliseconds(3000);
        while (waitpid(pid_, &status, WNOHANG) == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        kill(-pid_, SIGKILL);  // whatever of its group is left
        waitpid(pid_, &status, WNOHANG);
        pid_ = -1;
    }
    if (from_browser_ >= 0)
        close(from_browser_);
    from_browser_ = -1;
    session_.clear();
    // Removed last, when the browser no longer writes there. The error code keeps a failed removal
    // from throwing out of the destructor.
    if (!profile_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
        profile_.clear();
    }
}

// JSON escapes control characters, so the NUL added here is the only one in the message. dump()
// throws on strings that are not valid UTF-8.
bool Browser::send(const nlohmann::json &message)
{
    std::string text = message.dump();
    text.push_back('\0');
    return qtest::write_all(to_browser_, text);
}

// One read may bring several messages or part of one, so buffered bytes are served first, even
// past the deadline, and a partial message waits in pending_ for the next read.
bool Browser::next_message(nlohmann::json &message, Clock::time_point deadline)
{
    for (;;) {
        const std::size_t end = pending_.find('\0');
        if (end != std::string::npos) {
            message = nlohmann::json::parse(pending_.substr(0, end), nullptr, false);
            pending_.erase(0, end + 1);
            return true;
        }
        // Computed anew in each round, so neither signals nor a trickle of partial data extend the
        // wait.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{from_browser_, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        std::array<char, 65536> buf{};
        const ssize_t n = read(from_browser_, buf.data(), buf.size());
        if (n <= 0)
            return false;  // the browser went away
        pending_.append(buf.data(), static_cast<std::size_t>(n));
    }
}

void Browser::note_event(const nlohmann::json &message)
{
    const std::string method = message.value("method", "");
    // An event without params falls back to the message itself, so the reference is always bound
    // to an object that outlives this function's use of it.
    const nlohmann::json &params = message.contains("params") ? message["params"] : message;
    if (method == "Runtime.exceptionThrown") {
        const nlohmann::json &d = params["exceptionDetails"];
        std::string text = d.value("text", "exception");
        if (d.contains("exception") && d["exception"].contains("description"))
            text += ": " + d["exception"].value("description", "");
        keep(page_errors_, text);
    } else if (method == "Runtime.consoleAPICalled" && params.value("type", "") == "error") {
        keep(page_errors_, "console.error: " + params.dump());
    } else if (method == "Network.requestWillBeSent") {
        keep(requests_, params["request"].value("url", ""));
    }
}

// Null means failure; a success without a result gives an empty object, so callers can test
// is_null(). error_ is not cleared on success and describes the latest failure.
nlohmann::json Browser::call(const std::string &method, const nlohmann::json &params,
                             milliseconds limit, bool on_page)
{
    if (to_browser_ < 0)
        return nullptr;
    const int id = next_id_++;
    nlohmann::json message = {
        {"id",     id    },
        {"method", method},
        {"params", params}
    };
    if (on_page)
        message["sessionId"] = session_;
    if (!send(message)) {
        error_ = method + ": the browser is gone";
        return nullptr;
    }
    const auto deadline = Clock::now() + limit;
    nlohmann::json answer;
    while (next_message(answer, deadline)) {
        if (!answer.contains("id")) {
            note_event(answer);
            continue;
        }
        // A late answer to a call that timed out: if call 7 gave up, its answer may turn up while
        // call 8 waits and must not be taken for it.
        if (answer["id"] != id)
            continue;
        if (answer.contains("error")) {
            error_ = method + ": " + answer["error"].dump();
            return nullptr;
        }
        return answer.value("result", nlohmann::json::object());
    }
    error_ = method + ": no answer within " + std::to_string(limit.count()) + " ms";
    return nullptr;
}

bool Browser::add_init_script(const std::string &script)
{
    return !call("Page.addScriptToEvaluateOnNewDocument",
                 {
                     {"source", script}
    },
                 milliseconds(5000))
                .is_null();
}

// Navigation can be answered and still fail, which errorText shows. `limit` applies to each of the
// two steps, so the whole may take twice as long.
bool Browser::open(const std::string &url, milliseconds limit)
{
    const nlohmann::json r = call("Page.navigate",
                                  {
                                      {"url", url}
    },
                                  limit);
    if (r.is_null() || r.contains("errorText"))
        return false;
    return wait_until("document.readyState !== 'loading'", limit);
}

nlohmann::json Browser::eval(const std::string &expression, milliseconds limit)
{
    const nlohmann::json r =
        call("Runtime.evaluate",
             {
                 {"expression",    expression},
                 {"returnByValue", true      },
                 {"awaitPromise",  true      }
    },
             limit);
    if (r.is_null())
        return nullptr;
    if (r.contains("exceptionDetails")) {
        error_ = "exception in: " + expression + ": " + r["exceptionDetails"].dump();
        return nullptr;
    }
    // `undefined` comes without a value and also ends up as null.
    return r["result"].value("value", nlohmann::json());
}

// A failed evaluation gives null, which is not true, so an expression that throws because an
// element is not there yet is simply tried again. It is evaluated at least once, and the last
// round may run past `limit`.
bool Browser::wait_until(const std::string &expression, milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    do {
        if (eval("Boolean(" + expression + ")", milliseconds(2000)) == true)
            return true;
        std::this_thread::sleep_for(milliseconds(50));
    } while (Clock::now() < deadline);
    error_ = "still false after " + std::to_string(limit.count()) + " ms: " + expression;
    return false;
}

bool Browser::resize(int width, int height, bool mobile)
{
    const nlohmann::json r = call(
        "Emulation.setDeviceMetricsOverride",
        {
            {"width",             width },
            {"height",            height},
            {"deviceScaleFactor", 1     },
            {"mobile",            mobile}
    },
        milliseconds(5000));
    return !r.is_null();
}

bool Browser::screenshot(const std::string &path, int height)
{
    const nlohmann::json metrics = call("Page.getLayoutMetrics", {}, milliseconds(5000));
    if (metrics.is_null())
        return false;
    const nlohmann::json &size = metrics["cssContentSize"];
    // `height` only shortens: with 900, a page of 2400 is cut to 900 and one of 500 stays at 500.
    // Zero or less keeps the full height.
    double h = size.value("height", 600.0);
    if (height > 0)
        h = std::min(h, static_cast<double>(height));
    nlohmann::json clip = nlohmann::json::object();
    clip["x"] = 0;
    clip["y"] = 0;
    clip["width"] = size.value("width", 800.0);
    clip["height"] = h;
    clip["scale"] = 1;
    nlohmann::json params = nlohmann::json::object();
    params["format"] = "png";
    // Needed for the part of the clip that lies below the visible window.
    params["captureBeyondViewport"] = true;
    params["clip"] = clip;
    const nlohmann::json shot = call("Page.captureScreenshot", params, milliseconds(15000));
    if (!shot.contains("data"))
        return false;
    std::ofstream out(path, std::ios::binary);
    out << base64_decode(shot["data"].get<std::string>());
    return static_cast<bool>(out);
}

void expect_well_behaved(const Browser &browser, const std::string &origin)
{
    for (const std::string &e : browser.page_errors())
        ADD_FAILURE() << "page error: " << e;
    // Matches only at position 0. `origin` should end in a slash, or port 80 would also accept
    // 8080.
    for (const std::string &url : browser.requests())
        EXPECT_EQ(url.rfind(origin, 0), 0U) << "request elsewhere: " << url;
}

}  // namespace webtest

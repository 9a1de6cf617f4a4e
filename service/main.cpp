// quentard: watches one Quentar charge controller and serves what it reads
// over HTTP (/metrics, /api/v1/...). One process per controller.
#include <CLI/CLI.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/config.h"
#include "base/log.h"
#include "base/secret.h"
#include "common/secret_file.h"
#include "demo.h"
#include "history/recorder.h"
#include "http/page/live_page.h"
#include "http/routes.h"
#include "http/server.h"
#include "influx/writer.h"
#include "mqtt/bridge.h"
#include "notify.h"
#include "poll/poller.h"
#include "store/store.h"

extern char **environ;

namespace {

constexpr int kBadConfig = 2;

#ifndef QUENTARD_VERSION
#define QUENTARD_VERSION "0.0.0"
#endif

std::vector<std::string> environment()
{
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        env.emplace_back(*e);
    return env;
}

// Many idle or slow clients must not starve a scrape of descriptors.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct Options {
    std::string config;
    std::string check;
    bool checking = false;  // --check-config given (also with an empty name)
    bool demo = false;
    std::vector<std::string> values;  // one per key row, in table order
    qd::FlagValues given;
};

// Whether `message` would show the value given to an option whose name
// speaks of a secret ("--mqtt-password hunter2", "--x-token=abc"), given or
// not, known or not.
bool echoes_a_secret(const std::string &message, int argc, char **argv)
{
    const auto secret_name = [](const std::string &name) {
        for (const char *word : {"password", "passwd", "secret", "token", "credential"})
            if (name.find(word) != std::string::npos)
                return true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg.front() != '-' || !secret_name(arg.substr(0, arg.find('='))))
            continue;
        const std::string value = arg.find('=') != std::string::npos
                                      ? arg.substr(arg.find('=') + 1)
                                      : (i + 1 < argc ? std::string(argv[i + 1]) : std::string());
        if (!value.empty() && message.find(value) != std::string::npos)
            return true;
    }
    return false;
}

// Parses the command line into `options`; returns an exit status when the
// program should end now (help, version, a usage error), else -1.
int parse_command_line(int argc, char **argv, Options &options)
{
    CLI::App app{"quentard: watch one Quentar charge controller and serve its values over HTTP "
                 "(Prometheus /metrics, JSON /api/v1/status and /api/v1/fields)."};
    app.set_version_flag("--version", std::string("quentard ") + QUENTARD_VERSION);
    // Wide enough that no flag ends one blank short of its description,
    // which the manual page (made from this text) would read as one word.
    app.get_formatter()->column_width(40);
    app.add_option("-c,--config", options.config, "TOML configuration file")->option_text("FILE");
    CLI::Option *check =
        app.add_option("--check-config", options.check,
                       "check FILE (with the environment) as the start does and exit: 0 good, 2 "
                       "the first wrong key")
            ->option_text("FILE");
    app.add_flag("--demo", options.demo,
                 "run against a simulated controller inside this process and print the address "
                 "of the live page (no controller needed)");
    const auto &rows = qd::key_table();
    options.values.resize(rows.size());
    std::vector<CLI::Option *> flags;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string help = rows[i].help;
        if (*rows[i].fallback != '\0')
            help += std::string(" (default ") + rows[i].fallback + ")";
        help += std::string("; file: ") + rows[i].path + ", environment: " + rows[i].env;
        flags.push_back(
            app.add_option(rows[i].flag, options.values[i], help)
                ->option_text("VALUE")
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast));  // the last one wins
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        if (echoes_a_secret(e.what(), argc, argv))
            std::fprintf(stderr, "quentard: the command line is wrong near an option that looks "
                                 "like a password's, whose value is not shown (see quentard "
                                 "--help; passwords come from files or credentials)\n");
        else
            std::fprintf(stderr, "quentard: %s (see quentard --help)\n", e.what());
        return kBadConfig;
    }
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (flags[i]->count() > 0)
            options.given.emplace_back(rows[i].flag, options.values[i]);
    options.checking = check->count() > 0;
    if (options.checking && options.check.empty()) {
        std::fprintf(stderr, "quentard: --check-config: no file named\n");
        return kBadConfig;
    }
    return -1;
}

// The history file, on a thread of its own (null while history.enabled is
// off); HTTP reads it through the store's HistorySource interface.
std::unique_ptr<qd::history::Recorder> start_history(const qd::Settings &settings,
                                                     const qd::Demo *demo, qd::Store &store)
{
    if (!settings.history_enabled)
        return nullptr;
    const qd::history::Options options = qd::history::options_from(settings);
    if (demo != nullptr)
        qd::prefill_history(options.path, std::chrono::duration_cast<std::chrono::milliseconds>(
                                              qd::WallClock::now().time_since_epoch())
                                              .count());
    auto history = std::make_unique<qd::history::Recorder>(options);
    history->start(store);
    return history;
}

// What the start needs beyond the keys themselves: the secret files' content.
// The check runs it too; there, systemd credentials are left to the start,
// which alone sees them.
std::optional<std::string> check_start(const qd::Settings &settings, bool checking)
{
    std::string error;
    if (!settings.mqtt_host.empty() &&
        !qd::read_mqtt_secrets(settings, !checking, nullptr, nullptr, error))
        return error;
    std::string secret;
    const bool influx_ok =
        settings.influx_url.empty() ||
        qd::read_secret({settings.influx_password_file,
                         checking ? std::string() : settings.influx_password_credential,
                         "influx.password_file", "influx.password_credential"},
                        secret, error);
    qsecret::wipe(secret.data(), secret.size());
    if (!influx_ok)
        return error;
    return std::nullopt;
}

// The unit runs quentard as a dynamic user of its own, which reads the file
// as "others" do: a check run as root, which reads anything, says so.
std::optional<std::string> check_readable_by_service(const std::string &file)
{
    struct stat st {};
    if (geteuid() != 0 || stat(file.c_str(), &st) != 0 || (st.st_mode & S_IROTH) != 0)
        return std::nullopt;
    return file + ": not readable by the service's user: make it world-readable; it holds no "
                  "secrets";
}

// The InfluxDB writer (null without influx.url), its backlog in the
// history file when there is one; made before the routes, which show its
// state, and started once the HTTP server runs.
std::unique_ptr<qd::influx::Writer> make_influx(const qd::Settings &settings, qd::Store &store,
                                                qd::HistorySource *history)
{
    if (settings.influx_url.empty())
        return nullptr;
    return std::make_unique<qd::influx::Writer>(settings, store, history);
}

int serve(const qd::Settings &settings, const qd::Demo *demo)
{
    qd::set_log_level(settings.log_level);
    raise_descriptor_limit();
    qd::Store store;
    qd::Poller poller(settings, store);
    const auto every = qd::notify::watchdog_every();
    if (every.count() > 0)
        poller.on_alive(qd::notify::watchdog, every);

    std::unique_ptr<qd::history::Recorder> history = start_history(settings, demo, store);
    std::unique_ptr<qd::influx::Writer> influx = make_influx(settings, store, history.get());

    // The live page's routes come first: its "/" is the page.
    qd::LivePage page(
        store, {settings.name, settings.controller_host, settings.controller_port, history.get()});
    std::vector<qd::Route> routes = page.routes();
    for (qd::Route &route :
         qd::make_routes({settings, store, QUENTARD_VERSION, history.get(), influx.get()}))
        routes.push_back(std::move(route));
    qd::HttpServer http(std::move(routes));
    std::string error;
    if (!http.start(settings.listen_address, settings.listen_port, error,
                    static_cast<unsigned>(settings.http_threads))) {
        qd::log_error("%s", error.c_str());
        return 1;
    }
    // MQTT sees every snapshot from the first one on.
    std::unique_ptr<qd::MqttBridge> mqtt;
    if (!settings.mqtt_host.empty()) {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0)
            host[0] = '\0';
        mqtt = std::make_unique<qd::MqttBridge>(
            settings, store, poller, qd::page_url(settings.listen_address, http.port(), host));
        if (!mqtt->start(error)) {
            qd::log_error("%s", error.c_str());
            http.stop();
            return 1;
        }
    }
    if (influx && !influx->start(error)) {
        qd::log_error("%s", error.c_str());
        if (mqtt)
            mqtt->stop();
        http.stop();
        return 1;
    }
    poller.start();
    const bool v6 = settings.listen_address.find(':') != std::string::npos;
    std::printf("listening on http://%s%s%s:%d/\n", v6 ? "[" : "", settings.listen_address.c_str(),
                v6 ? "]" : "", http.port());
    if (demo != nullptr)
        std::printf("demo: open http://%s%s%s:%d/ in a browser to see the live page; a simulated "
                    "controller answers on 127.0.0.1 port %d; Ctrl-C ends both\n",
                    v6 ? "[" : "", settings.listen_address.c_str(), v6 ? "]" : "", http.port(),
                    demo->port());
    std::fflush(stdout);
    qd::log_info("%s: watching %s:%d, serving http on %s port %d", settings.name.c_str(),
                 settings.controller_host.c_str(), settings.controller_port,
                 settings.listen_address.c_str(), http.port());
    qd::notify::ready("serving on port " + std::to_string(http.port()));

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    int signal_number = 0;
    sigwait(&signals, &signal_number);

    qd::notify::stopping();
    qd::log_info("stopping (signal %d)", signal_number);
    page.shutdown();  // open pages end their streams, so the listener stops at once
    http.stop();
    if (mqtt)
        mqtt->stop();  // says "offline" while the broker still listens to us
    if (influx)
        influx->stop();  // what waits gets one last try
    // A read under way may hold the poll thread for up to 10 s more; nothing
    // is left to save, so do not wait for it.
    const bool stopped = poller.stop(std::chrono::seconds(2));
    if (history)
        history->stop();  // writes what is queued (a sweep or two)
    if (!stopped) {
        std::fflush(nullptr);
        std::_Exit(0);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
try {
    // Signals are taken by sigwait() in main; every thread started later
    // inherits the mask, and a peer closing a socket must not kill us.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The write-lock and broker passwords are in memory: no core dump, and
    // no other process of this user may read it.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    Options options;
    if (const int status = parse_command_line(argc, argv, options); status >= 0)
        return status;
    const bool checking = options.checking;
    std::unique_ptr<qd::Demo> demo;
    if (options.demo && !checking) {
        demo = std::make_unique<qd::Demo>();
        if (!demo->start()) {
            std::fprintf(stderr, "quentard: the demo's simulator cannot listen on 127.0.0.1\n");
            return 1;
        }
        qd::add_demo_flags(options.given, demo->port());
    }
    auto loaded =
        qd::load_settings(checking ? options.check : options.config, environment(), options.given);
    if (const auto *error = std::get_if<qd::ConfigError>(&loaded)) {
        std::fprintf(stderr, "quentard: %s\n", error->message.c_str());
        return kBadConfig;
    }
    const auto &settings = std::get<qd::Settings>(loaded);
    std::optional<std::string> problem = check_start(settings, checking);
    if (!problem && checking)
        problem = check_readable_by_service(options.check);
    if (problem) {
        std::fprintf(stderr, "quentard: %s\n", problem->c_str());
        return kBadConfig;
    }
    if (checking) {
        std::printf("%s: configuration OK\n", options.check.c_str());
        return 0;
    }
    return serve(settings, demo.get());
} catch (const std::exception &e) {
    std::fprintf(stderr, "quentard: %s\n", e.what());
    return 1;
}

/*
 * Spawns the program, gathers its standard output until a regular expression finds the port, and
 * sends standard error to a temporary log. When any step fails, port_ stays 0, which is what ok()
 * tests, so a caller checks ok() before using url(). stop() sets pid_ back to -1, so the
 * destructor does nothing after an explicit stop.
 */
#include "daemon.h"

#include <signal.h>
#include <unistd.h>

#include <regex>

namespace webtest {

Daemon::Daemon(const std::vector<std::string> &args) : log_("/tmp/quentard-web-log-XXXXXX")
{
    if (!log_.ok())
        return;
    std::vector<std::string> argv{QUENTARD_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    qtest::SpawnOptions options;
    options.drop_env = {"QUENTARD_"};
    options.err_fd = log_.fd();
    options.die_with_test = true;  // never outlives the test
    const qtest::Spawned child = qtest::spawn(argv, options);
    log_.close_fd();
    pid_ = child.pid;
    if (pid_ < 0)
        return;
    // Ready when it says where it listens.
    const std::regex ready("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    std::smatch m;
    qtest::read_until(child.out, banner_, qtest::Clock::now() + std::chrono::seconds(15),
                      [&](const std::string &text) { return std::regex_search(text, m, ready); });
    if (std::regex_search(banner_, m, ready))
        port_ = std::stoi(m[1].str());
    // The lines printed with it may come a moment later.
    for (int i = 0; port_ > 0 && i < 4; ++i)
        if (qtest::read_some(child.out, banner_, std::chrono::milliseconds(50)) <= 0)
            break;
    close(child.out);
}

Daemon::~Daemon() { stop(std::chrono::seconds(5)); }

std::string Daemon::log() const { return log_.text(); }

int Daemon::stop(std::chrono::milliseconds limit)
{
    // The unset value must not get past here: kill() with pid -1 signals every process the user
    // may signal.
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    const int status = qtest::reap(pid_, qtest::Clock::now() + limit);
    pid_ = -1;
    return status;
}

}  // namespace webtest

#include "daemon.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char **environ;

namespace webtest {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> clean_environment()
{
    std::vector<std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, "QUENTARD_", 9) != 0)
            env.emplace_back(*e);
    return env;
}

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> out;
    out.reserve(texts.size() + 1);
    for (std::string &t : texts)
        out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Daemon::Daemon(const std::vector<std::string> &args)
{
    char tmpl[] = "/tmp/quentard-web-log-XXXXXX";
    const int log = mkstemp(tmpl);
    if (log < 0)
        return;
    log_path_ = tmpl;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(log);
        return;
    }
    std::vector<std::string> argv_text{QUENTARD_PROGRAM};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = clean_environment();
    std::vector<char *> argv = pointers(argv_text);
    std::vector<char *> envp = pointers(env_text);

    pid_ = fork();
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the test
        const int null = ::open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(log, 2);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(log);
    if (pid_ < 0) {
        close(out[0]);
        return;
    }
    // Ready when it says where it listens.
    const std::regex ready("listening on http://127\\.0\\.0\\.1:([0-9]+)/");
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    std::smatch m;
    while (Clock::now() < deadline && !std::regex_search(banner_, m, ready)) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        std::array<char, 512> buf{};
        const ssize_t n = read(out[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        banner_.append(buf.data(), static_cast<std::size_t>(n));
    }
    if (std::regex_search(banner_, m, ready))
        port_ = std::stoi(m[1].str());
    // The lines printed with it may come a moment later.
    for (int i = 0; port_ > 0 && i < 4; ++i) {
        pollfd p{out[0], POLLIN, 0};
        std::array<char, 512> buf{};
        if (poll(&p, 1, 50) <= 0)
            break;
        const ssize_t n = read(out[0], buf.data(), buf.size());
        if (n <= 0)
            break;
        banner_.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(out[0]);
}

Daemon::~Daemon()
{
    stop(std::chrono::seconds(5));
    if (!log_path_.empty())
        unlink(log_path_.c_str());
}

std::string Daemon::log() const
{
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int Daemon::stop(std::chrono::milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = Clock::now() + limit;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace webtest

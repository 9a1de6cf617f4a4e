#include "child.h"

#include "child_process.h"
#include "emulator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <utility>

extern char **environ;

namespace mqtttest {

namespace {

std::vector<char *> pointers(std::vector<std::string> &texts)
{
    std::vector<char *> p;
    p.reserve(texts.size() + 1);
    for (std::string &t : texts)
        p.push_back(t.data());
    p.push_back(nullptr);
    return p;
}

int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

// Between fork and exec only async-signal-safe calls.
[[noreturn]] void become(char *const *argv, char *const *envp, int in_fd, int out_fd, int err_fd,
                         pid_t parent)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    setpgid(0, 0);  // stopped by some tests: kept out of the test's own group
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execve(argv[0], argv, envp);
    _exit(127);
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::vector<std::string> env)
{
    std::vector<std::string> env_s;
    for (char **e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "QUENTAR", 7) != 0 &&
            std::strncmp(*e, "CREDENTIALS_DIRECTORY=", 22) != 0)
            env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    argv = qtest::through_emulator(std::move(argv));
    std::vector<char *> argp = pointers(argv);
    std::vector<char *> envp = pointers(env_s);

    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0)
        return;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0)
        become(argp.data(), envp.data(), in[0], out[1], err[1], parent);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_fd_ = in[1];
    if (pid_ < 0) {
        close(out[0]);
        close(err[0]);
        return;
    }
    reader_ = std::thread([this, o = out[0], e = err[0]] { gather(o, e); });
}

Child::~Child()
{
    kill_now();
    if (in_fd_ >= 0)
        close(in_fd_);
    if (reader_.joinable())
        reader_.join();
}

void Child::signal(int sig) const
{
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, sig);
}

int Child::wait(milliseconds limit)
{
    if (pid_ <= 0)
        return -1;
    const auto end = Clock::now() + limit;
    while (status_ < 0) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = decode(status);
            break;
        }
        if (r < 0 && errno != EINTR)
            break;
        if (Clock::now() >= end)
            return -1;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return status_;
}

bool Child::exited() { return wait(milliseconds(0)) >= 0; }

void Child::kill_now()
{
    if (pid_ <= 0 || status_ >= 0)
        return;
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
}

bool Child::send(const std::string &line) { return qtest::write_all(in_fd_, line + "\n"); }

void Child::add(std::string &pending, const char *data, std::size_t n, bool err)
{
    pending.append(data, n);
    std::size_t cut = 0;
    std::lock_guard lock(mu_);
    while ((cut = pending.find('\n')) != std::string::npos) {
        lines_.push_back({pending.substr(0, cut), err, Clock::now()});
        pending.erase(0, cut + 1);
    }
    cv_.notify_all();
}

void Child::gather(int out_fd, int err_fd)
{
    pollfd fds[2] = {
        {out_fd, POLLIN, 0},
        {err_fd, POLLIN, 0}
    };
    std::string pending[2];
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[8192];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            add(pending[i], buf, static_cast<std::size_t>(n), i == 1);
        }
    }
    for (int i = 0; i < 2; ++i)
        if (!pending[i].empty())
            add(pending[i], "\n", 1, i == 1);
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
}

bool Child::drained(milliseconds limit)
{
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return closed_; });
}

int Child::wait_for(const std::function<bool(const Line &)> &match, milliseconds limit,
                    std::size_t from)
{
    const auto end = Clock::now() + limit;
    std::unique_lock lock(mu_);
    std::size_t i = from;
    while (true) {
        for (; i < lines_.size(); ++i)
            if (match(lines_[i]))
                return static_cast<int>(i);
        if (closed_ && i == lines_.size())
            return -1;
        if (cv_.wait_until(lock, end) == std::cv_status::timeout && i == lines_.size())
            return -1;
    }
}

int Child::wait_for_text(const std::string &text, milliseconds limit, std::size_t from)
{
    return wait_for([&](const Line &l) { return l.text.find(text) != std::string::npos; }, limit,
                    from);
}

std::vector<Line> Child::lines() const
{
    std::lock_guard lock(mu_);
    return lines_;
}

std::size_t Child::line_count() const
{
    std::lock_guard lock(mu_);
    return lines_.size();
}

std::string Child::output() const
{
    std::string all;
    for (const Line &l : lines())
        all += (l.err ? "! " : "  ") + l.text + "\n";
    return all;
}

int run(const std::vector<std::string> &argv, std::string *output, milliseconds limit)
{
    Child child(argv);
    const int status = child.wait(limit);
    if (status < 0)
        child.kill_now();
    child.drained(std::chrono::seconds(2));
    if (output != nullptr)
        *output = child.output();
    return status;
}

bool eventually(const std::function<bool()> &done, milliseconds limit)
{
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

}  // namespace mqtttest

// quentar-sim run as a child process for the program tests: pipes on its
// standard streams, bounded reads, and an end that never hangs a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "helpers.h"

extern char **environ;

namespace simtest {

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input, when asked for
    int out = -1;
    int err = -1;
    int status = -1;  // exit code once finished, -1 if killed or unknown
    std::string stderr_text;
};

struct SpawnOptions {
    std::string env_password;   // QUENTAR_SIM_PASSWORD, only when not empty
    bool stdin_pipe = false;    // else it inherits the test's
    bool stdin_closed = false;  // started with no descriptor 0 at all
    // Runs the program through this (e.g. prlimit), found on PATH.
    std::vector<std::string> wrapper;
};

inline std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    out.reserve(strings.size() + 1);
    for (auto &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts the program with the given arguments.
inline Child spawn(const std::vector<std::string> &args, const SpawnOptions &o = {})
{
    Child run;
    int in[2] = {-1, -1}, out[2], err[2];
    if (o.stdin_pipe && pipe2(in, O_CLOEXEC) != 0)
        return run;
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    std::vector<std::string> argv_s = o.wrapper;
    argv_s.emplace_back(QUENTAR_SIM_PROGRAM);
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "QUENTAR_SIM_PASSWORD=", 21) != 0)
            env_s.emplace_back(*e);
    if (!o.env_password.empty())
        env_s.push_back("QUENTAR_SIM_PASSWORD=" + o.env_password);
    std::vector<char *> argv = pointers(argv_s);
    std::vector<char *> envp = pointers(env_s);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (o.stdin_pipe)
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (o.stdin_closed)
        posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (posix_spawnp(&run.pid, argv_s[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        run.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (o.stdin_pipe) {
        close(in[0]);
        run.in = in[1];
    }
    close(out[1]);
    close(err[1]);
    run.out = out[0];
    run.err = err[0];
    return run;
}

// Reads one line from fd, within `limit`.
inline std::string read_line(int fd, std::chrono::milliseconds limit)
{
    std::string line;
    const auto end = Clock::now() + limit;
    while (line.size() < 256) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char c = 0;
        if (read(fd, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

// Reads fd until its end, within `limit`.
inline std::string read_all(int fd, std::chrono::milliseconds limit)
{
    std::string text;
    const auto end = Clock::now() + limit;
    while (text.size() < (1u << 20)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Waits for the program to end (killing it past `limit`) and collects its
// stderr.
inline void finish(Child &run, std::chrono::milliseconds limit = std::chrono::seconds(6))
{
    if (run.in >= 0)
        close(run.in);
    run.in = -1;
    if (run.pid > 0) {
        int status = 0;
        const bool ended =
            wait_until([&] { return waitpid(run.pid, &status, WNOHANG) == run.pid; }, limit);
        if (!ended) {
            kill(run.pid, SIGKILL);
            waitpid(run.pid, &status, 0);
        }
        run.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.pid = -1;
    }
    if (run.err >= 0) {
        run.stderr_text += read_all(run.err, std::chrono::milliseconds(1000));
        close(run.err);
        run.err = -1;
    }
    if (run.out >= 0)
        close(run.out);
    run.out = -1;
}

// The port from the ready line, or 0.
inline int ready_port(Child &run)
{
    const std::string line = read_line(run.out, std::chrono::milliseconds(5000));
    int port = 0;
    if (std::sscanf(line.c_str(), "port %d", &port) != 1)
        return 0;
    return port;
}

}  // namespace simtest

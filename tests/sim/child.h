// quentar-sim run as a child process for the program tests: pipes on its
// standard streams, bounded reads, and an end that never hangs a test.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child_process.h"
#include "emulator.h"
#include "helpers.h"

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

// Starts the program with the given arguments.
inline Child spawn(const std::vector<std::string> &args, const SpawnOptions &o = {})
{
    std::vector<std::string> argv = o.wrapper;
    const std::vector<std::string> program = qtest::through_emulator({QUENTAR_SIM_PROGRAM});
    argv.insert(argv.end(), program.begin(), program.end());
    argv.insert(argv.end(), args.begin(), args.end());
    qtest::SpawnOptions options;
    options.drop_env = {"QUENTAR_SIM_PASSWORD="};
    if (!o.env_password.empty())
        options.env.push_back("QUENTAR_SIM_PASSWORD=" + o.env_password);
    options.input = o.stdin_pipe     ? qtest::Input::pipe
                    : o.stdin_closed ? qtest::Input::closed
                                     : qtest::Input::inherit;
    const qtest::Spawned spawned = qtest::spawn(argv, options);
    Child run;
    run.pid = spawned.pid;
    run.in = spawned.in;
    run.out = spawned.out;
    run.err = spawned.err;
    return run;
}

using qtest::read_all;
using qtest::read_line;

// Waits for the program to end (killing it past `limit`) and collects its
// stderr.
inline void finish(Child &run, std::chrono::milliseconds limit = std::chrono::seconds(6))
{
    if (run.in >= 0)
        close(run.in);
    run.in = -1;
    if (run.pid > 0) {
        run.status = qtest::reap(run.pid, Clock::now() + limit);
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

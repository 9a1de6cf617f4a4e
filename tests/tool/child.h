// Runs the built quentar tool as a child process against a simulator, and
// the helpers the tool's tests share.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "quentar_sim.h"

namespace tooltest {

struct Result {
    int status = -1;  // exit status; -1 when it did not exit by itself
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct RunOptions {
    std::vector<std::string> env;            // "NAME=value" added to the environment
    std::string input;                       // standard input; /dev/null when empty
    std::chrono::milliseconds limit{20000};  // then the child is killed
    // Called whenever more standard output arrived, with all of it so far.
    std::function<void(pid_t, const std::string &)> on_output;
    // Called once the child runs, with its process id.
    std::function<void(pid_t)> on_started;
};

inline RunOptions with_env(std::vector<std::string> env)
{
    RunOptions options;
    options.env = std::move(env);
    return options;
}

// The tool with `args`, standard streams on pipes. The environment is the
// test's own without any QUENTAR_ variable, plus `env`.
Result run(const std::vector<std::string> &args, const RunOptions &options = {});

// The tool on a pseudo-terminal (standard input, output and error); when
// `prompt` appears in its output, `answer` is typed. All output comes back
// in `out`.
Result run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::string &prompt = {}, const std::string &answer = {});

// A JSON document, or a test failure and null.
nlohmann::json parse_json(const std::string &text);
std::vector<std::string> lines(const std::string &text);
// The first line containing `text`, or empty.
std::string line_with(const std::string &output, const std::string &text);
// A table line split at runs of two or more blanks.
std::vector<std::string> columns(const std::string &line);

// The Prometheus text format, checked: every sample belongs to a family
// declared by "# TYPE name gauge" (or counter, named ..._total) just before it, families are not
// split, and no series repeats. Series text (name and labels) to value.
std::map<std::string, double> parse_prometheus(const std::string &text);

// A simulated 250 TR and the tool pointed at it.
class Tool : public qtest::Simulated {
  protected:
    explicit Tool(qsim::Options options = qtest::sim_options()) : Simulated(std::move(options)) {}

    // COMMAND --host 127.0.0.1 --port PORT ARGS...
    std::vector<std::string> at(const std::string &command,
                                const std::vector<std::string> &args = {}) const;
    Result quentar(const std::string &command, const std::vector<std::string> &args = {},
                   const RunOptions &options = {}) const
    {
        return run(at(command, args), options);
    }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(sim.port()); }
    int requests_of(uint8_t function) const;
};

// A simulator that, once the nth read (function 3) of a PDU address has
// arrived, queues a fault for the request after it.
class Triggered : public Tool {
  protected:
    Triggered() : Tool(with_hook(this)) {}
    // The server stops before the hook's state goes.
    void TearDown() override
    {
        sim.stop();
        Tool::TearDown();
    }
    void fault_after_read(int pdu_address, int nth, qsim::Fault fault);

  private:
    static qsim::Options with_hook(Triggered *self);
    void seen(const qsim::Event &event);
    std::mutex mu_;
    int address_ = -1;
    int nth_ = 0;
    int count_ = 0;
    qsim::Fault fault_;
};

}  // namespace tooltest

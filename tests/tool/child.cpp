/*
 * Starts the quentar binary as a child process, collects what it prints and turns that text into
 * values a test can compare. A run on pipes and a run on a terminal go the same way: spawn, read
 * the output until it ends or a deadline passes, then reap, because a child blocked on a full pipe
 * would not exit while nobody reads. Searches in the output and the Prometheus check both work on
 * the text split into lines. The fault trigger is fed by the simulator's event hook and shares its
 * counter with the test under a mutex.
 */
#include "child.h"

#include <unistd.h>

#include <set>
#include <sstream>

#include "child_process.h"

namespace tooltest {

namespace {

qtest::SpawnOptions spawn_options(const std::vector<std::string> &env)
{
    qtest::SpawnOptions options;
    options.drop_env = {"QUENTAR_"};
    options.env = env;
    return options;
}

std::vector<std::string> command(const std::vector<std::string> &args)
{
    std::vector<std::string> argv{QUENTAR_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The exit status once it ended by itself; killed at once after a time-out.
int finish(pid_t pid, bool timed_out)
{
    // The 20 seconds start once the output has ended, so they come on top of the time the caller
    // spent reading.
    const int status = qtest::reap(pid, timed_out ? qtest::Clock::now()
                                                  : qtest::Clock::now() + std::chrono::seconds(20));
    return timed_out ? -1 : status;
}

}  // namespace

Result run(const std::vector<std::string> &args, const RunOptions &options)
{
    Result result;
    qtest::SpawnOptions spawn = spawn_options(options.env);
    spawn.input = options.input.empty() ? qtest::Input::null : qtest::Input::pipe;
    const qtest::Spawned child = qtest::spawn(command(args), spawn);
    if (child.pid < 0) {
        ADD_FAILURE() << "cannot run " << QUENTAR_TOOL;
        return result;
    }
    // The callback runs before input is written or output read, so one that blocks holds up both.
    if (options.on_started)
        options.on_started(child.pid);
    if (child.in >= 0) {
        // Small inputs only: they fit the pipe.
        const ssize_t n = write(child.in, options.input.data(), options.input.size());
        EXPECT_EQ(n, static_cast<ssize_t>(options.input.size()));
        // Closing the pipe gives the child its end of file; without it a tool that reads to the
        // end would wait until the limit.
        close(child.in);
    }
    std::function<void(const std::string &)> on_output;
    if (options.on_output)
        on_output = [&](const std::string &out) { options.on_output(child.pid, out); };
    result.timed_out = !qtest::pump(child.out, child.err, qtest::Clock::now() + options.limit,
                                    result.out, result.err, on_output);
    result.status = finish(child.pid, result.timed_out);
    return result;
}

Result run_on_terminal(const std::vector<std::string> &args, const std::vector<std::string> &env,
                       const std::string &prompt, const std::string &answer)
{
    Result result;
    qtest::SpawnOptions spawn = spawn_options(env);
    spawn.env.emplace_back("TERM=xterm");
    spawn.terminal = true;
    const qtest::Spawned child = qtest::spawn(command(args), spawn);
    if (child.pid < 0) {
        ADD_FAILURE() << "cannot run " << QUENTAR_TOOL << " on a terminal";
        return result;
    }
    const auto end = qtest::Clock::now() + std::chrono::seconds(20);
    // With no prompt the answer counts as given already, so it is never typed.
    bool answered = prompt.empty();
    // The end of the terminal (EIO once the child closed its side) ends the read.
    qtest::read_until(child.out, result.out, end, [&](const std::string &out) {
        // The flag keeps this to one answer, though the check runs again as more output arrives.
        if (!answered && out.find(prompt) != std::string::npos) {
            answered = true;
            const ssize_t w = write(child.out, answer.data(), answer.size());
            EXPECT_EQ(w, static_cast<ssize_t>(answer.size()));
        }
        return false;
    });
    // No time left means that the deadline, not the child, ended the read.
    result.timed_out = qtest::left_ms(end) == 0;
    close(child.out);
    result.status = finish(child.pid, result.timed_out);
    return result;
}

nlohmann::json parse_json(const std::string &text)
{
    try {
        return nlohmann::json::parse(text);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "not a JSON document (" << e.what() << "): " << text;
        return nullptr;
    }
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

std::string line_with(const std::string &output, const std::string &text)
{
    for (const std::string &line : lines(output))
        if (line.find(text) != std::string::npos)
            return line;
    return {};
}

// Single blanks stay inside a column: "Battery  27.2 V" gives "Battery" and "27.2 V". Blanks at
// the end of the line add no column when there are two or more, while an indented line starts with
// an empty one.
std::vector<std::string> columns(const std::string &line)
{
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        std::size_t cut = line.find("  ", i);
        if (cut == std::string::npos)
            cut = line.size();
        out.push_back(line.substr(i, cut - i));
        i = line.find_first_not_of(' ', cut);
        if (i == std::string::npos)
            break;
    }
    return out;
}

std::map<std::string, double> parse_prometheus(const std::string &text)
{
    std::map<std::string, double> series;
    std::set<std::string> done;  // families already closed
    std::string family;
    for (const std::string &line : lines(text)) {
        if (line.rfind("# HELP ", 0) == 0)
            continue;
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream in(line.substr(7));
            std::string name, type;
            in >> name >> type;
            EXPECT_TRUE(type == "gauge" || type == "counter") << line;
            if (type == "counter") {
                EXPECT_EQ(name.substr(name.size() - 6), "_total") << line;
            }
            // The name goes into the set when its family opens, so a second TYPE line fails even
            // after other families came between.
            EXPECT_TRUE(done.insert(name).second) << "family declared twice: " << name;
            family = name;
            continue;
        }
        // Label values may hold blanks, so the value is what follows the last one. A sample with a
        // timestamp would have that taken for its value.
        const std::size_t space = line.rfind(' ');
        const std::string key = line.substr(0, space);
        const std::string name = key.substr(0, key.find('{'));
        EXPECT_EQ(name, family) << "sample outside its family: " << line;
        EXPECT_TRUE(series.emplace(key, std::stod(line.substr(space + 1))).second)
            << "series repeated: " << line;
    }
    return series;
}

std::vector<std::string> Tool::at(const std::string &command,
                                  const std::vector<std::string> &args) const
{
    std::vector<std::string> all{command, "--host", "127.0.0.1", "--port",
                                 std::to_string(sim.port())};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

int Tool::requests_of(uint8_t function) const
{
    int n = 0;
    for (const qsim::Event &e : sim.requests())
        n += e.function == function ? 1 : 0;
    return n;
}

// Runs before Tool is built, so it may only store self: mu_ and the counters that seen() uses are
// constructed after the base class.
qsim::Options Triggered::with_hook(Triggered *self)
{
    qsim::Options options = qtest::sim_options();
    options.on_event = [self](const qsim::Event &event) { self->seen(event); };
    return options;
}

void Triggered::fault_after_read(int pdu_address, int nth, qsim::Fault fault)
{
    std::lock_guard lock(mu_);
    address_ = pdu_address;
    nth_ = nth;
    count_ = 0;
    fault_ = fault;
}

void Triggered::seen(const qsim::Event &event)
{
    if (event.kind != qsim::Event::Kind::Request || event.function != 3)
        return;
    std::lock_guard lock(mu_);
    // Reads of other addresses do not count. With nth_ 2 the first match makes count_ 1, the
    // second makes it 2 and queues the fault, and the third passes by, so one arming gives one
    // fault.
    if (event.address == address_ && ++count_ == nth_)
        sim.push_fault(fault_);
}

}  // namespace tooltest

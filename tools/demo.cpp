// demo: the project's simulator started in this process on an ephemeral
// loopback port, and its three blocks read from it through the library.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "commands.h"
#include "device.h"
#include "quentar_sim.h"

namespace qtool {

namespace {

// How to start a program of the project from here: beside this tool in a
// build tree (tools/ and service/ side by side), the path from the current
// folder; installed, its name.
std::string program_path(const char *name)
{
    std::error_code error;
    // On Linux this link names the running executable. The overload with an error_code reports a
    // failure instead of throwing, and the bare name is then the answer.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return name;
    // Two levels up: build/tools/quentar gives build.
    const std::filesystem::path build = self.parent_path().parent_path();
    const std::filesystem::path beside =
        build / (std::string_view(name) == "quentard" ? "service" : "tools") / name;
    // Both conditions have to hold for a build tree. A tool installed as bin/quentar fails the
    // first one and gets the bare name, to be found through PATH.
    if (self.parent_path().filename() != "tools" || !std::filesystem::exists(beside, error))
        return name;
    const std::filesystem::path relative = std::filesystem::relative(beside, error);
    // No relative path could be formed, so the absolute one is shown.
    if (error || relative.empty())
        return beside.string();
    // A bare name would be looked up in PATH.
    return relative.has_parent_path() ? relative.string() : "./" + relative.string();
}

}  // namespace

int run_demo(const DemoOptions &o)
{
    qsim::Options options;
    options.address = "127.0.0.1";
    // Port 0 lets the system pick a free port. The number is known only after start(), so the
    // Device is created after it with sim.port().
    options.port = 0;
    options.device_type = o.device_type;
    options.lifetime = std::chrono::seconds(60);
    options.max_events = 1000;
    qsim::Simulator sim(options);
    if (!sim.start()) {
        report("demo", std::string("cannot start the simulator: ") + std::strerror(errno));
        return kExitFailed;
    }
    Device device("127.0.0.1", sim.port());
    // open_device has already reported the failure in the format asked for, so only the exit
    // status is left to give.
    if (!open_device(device, "demo", o.format))
        return kExitFailed;
    std::vector<std::vector<Reading>> blocks(3);
    int failures = 0;
    // All three blocks are read before anything is printed. A failed item is kept as a Reading and
    // counted, and the rest are still read.
    for (int block = 1; block <= 3; ++block) {
        for (int i = 0; i < block_items(block); ++i)
            blocks[block - 1].push_back(device.block_item(block, i));
        failures += count_failures(blocks[block - 1]);
    }
    // The client closes before the simulator stops. The Device keeps its model, type and address,
    // so device_json and describe still work below.
    device.disconnect();
    sim.stop();

    switch (o.format) {
    case Format::JsonDoc: {
        Json doc = device_json(device, "demo");
        doc["simulated"] = true;
        doc["ok"] = failures == 0;
        Json list = Json::array();
        for (int block = 1; block <= 3; ++block)
            list.push_back(block_json(block, blocks[block - 1]));
        doc["blocks"] = std::move(list);
        print_json(stdout, doc);
        break;
    }
    case Format::Csv: {
        std::vector<std::string> head{"block"};
        // An empty block gives just the column names. With "block" in front of them the three
        // tables become a single CSV with one header.
        for (const std::string &h : block_table({}, true).head)
            head.push_back(h);
        std::printf("%s\n", csv_line(head).c_str());
        for (int block = 1; block <= 3; ++block)
            for (const auto &row : block_table(blocks[block - 1], true).rows)
                std::printf("%d,%s\n", block, csv_line(row).c_str());
        break;
    }
    // Prometheus and Influx have no output of their own here and get the same text as Human.
    case Format::Human:
    case Format::Prometheus:
    case Format::Influx:
        std::printf("A simulated controller, started in this process on 127.0.0.1:%d,\n"
                    "read through libquentardll:\n\n%s\n",
                    sim.port(), printable(device.describe()).c_str());
        for (int block = 1; block <= 3; ++block) {
            std::printf("\n%s (block %d)\n", block_title(block), block);
            print_table(stdout, block_table(blocks[block - 1], false));
        }
        std::printf("\nNext: the live page with `%s --demo` (then open http://127.0.0.1:9792/),\n"
                    "a real controller with `%s status --host ADDRESS`.\n",
                    program_path("quentard").c_str(), program_path("quentar").c_str());
        break;
    }
    // Checked after the output, so whatever could be read is shown even when the exit status
    // reports a failure.
    if (failures > 0) {
        report("demo", std::to_string(failures) + " items failed");
        return kExitFailed;
    }
    return kExitOk;
}

}  // namespace qtool

// What monitoring systems read: the Prometheus text exposition format and
// the InfluxDB line protocol, named, scaled and typed by the field model;
// and the atomic replacement of a node exporter textfile.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "output.h"

namespace qtool {

struct Scrape {
    bool up = false;  // connected and identified
    int device_type = 0;
    std::string model;
    std::string host;
    int port = 0;
    double seconds = 0;  // connecting and reading
    std::vector<Reading> readings;
};

// Families with HELP and TYPE: quentar_up, quentar_scrape_duration_seconds,
// quentar_read_failures, quentar_device_info (device_type, device_model and the identity
// texts read), then one family per value read, in base units.
std::string prometheus(const Scrape &scrape);

// One line: measurement "quentar", tags host and port, a field per value
// read (numbers in the model's unit, states and texts as strings), up and
// scrape_duration_seconds, and the time in nanoseconds.
std::string influx_line(const Scrape &scrape, std::chrono::system_clock::time_point when);

// Replaces `path` by `text` in one step: a temporary file in the same
// folder, written, synced, then renamed over it. Gives the error, or "".
std::string replace_file(const std::string &path, const std::string &text);

}  // namespace qtool

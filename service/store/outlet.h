// What an outlet that sends each sweep elsewhere (the InfluxDB writer) tells
// of itself, for /metrics: set on the outlet's thread, read on the HTTP
// threads. main.cpp hands the outlet to the routes as an OutletStatus, so
// http/ never includes the outlet.
#pragma once

#include <cstdint>
#include <string>

namespace qd {

struct OutletState {
    bool ok = true;                    // the last write went in (or none was due yet)
    std::uint64_t backlog_points = 0;  // waiting to be sent
    std::uint64_t sent_points = 0;     // taken by the server since the start
    std::uint64_t dropped_points = 0;  // lost: the backlog was full, or the server refused them
    std::uint64_t failed_writes = 0;   // writes that did not go in (tried again)
    std::string last_error;            // the last failure's reason, "" before any
};

class OutletStatus {
  public:
    virtual ~OutletStatus() = default;
    virtual OutletState state() const = 0;
};

}  // namespace qd

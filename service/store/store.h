// The service's memory of the controller: the latest sweep as an immutable
// snapshot, swapped whole after each sweep and on every up/down change, and
// the listeners told about each new snapshot.
//
// Readers (HTTP, MQTT, the live page) take latest() and keep the pointer as
// long as they like; nothing in a snapshot changes after it is published.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "field_model.h"

namespace qd {

using WallClock = std::chrono::system_clock;

// Why a read (or a connection attempt) failed; exported as the `reason` label.
// Implausible: the read worked, but its value lies outside what the
// controller can report (a register reading all ones, say).
enum class Reason { Timeout, Connection, Exception, Protocol, Resolve, Detect, Other, Implausible };
inline constexpr std::array<const char *, 8> kReasonNames = {
    "timeout", "connection", "exception", "protocol", "resolve", "detect", "other", "implausible"};

// Which group of the sweep a value belongs to, and so how often it is read.
enum class Group { Identity, Status, Settings, Field };

// One value as last read, with its own time.
struct Reading {
    const qmodel::Entry *entry = nullptr;  // what the value is (set for every planned read)
    std::string key;                       // the field model's key
    Group group = Group::Status;
    int block = 0;                     // 1-3 for a block item, 0 for a field read by index
    int item = 0;                      // block item, or field index when block is 0
    bool ok = false;                   // the last attempt succeeded
    std::string error;                 // when not ok: why, one line
    bool ever = false;                 // some attempt succeeded: text, raw, value, read_at hold it
    std::string text;                  // the library's rendering (UTF-8)
    std::string unit;                  // the library's unit suffix, trimmed
    int32_t raw = 0;                   // the register value behind it
    bool numeric = false;              // value holds a number in `si_unit`
    double value = 0;                  // the number in SI units
    std::string si_unit;               // "V", "A", "W", "°C", "kWh", "Ah", "s", "" ...
    std::string state;                 // a labelled value's state key
    std::string state_text;            // and its label (UTF-8, trimmed)
    WallClock::time_point read_at{};   // last success
    WallClock::time_point tried_at{};  // last attempt
};

struct Identity {
    bool known = false;
    int device_type = 0;  // 150, 200, 250 or 251
    std::string model;    // the library's device type/revision text
    std::string firmware;
    std::string network_firmware;
    std::string device_id;
    std::string mac;
    std::string id_name;
};

struct Counters {
    uint64_t sweeps = 0;
    uint64_t reads = 0;
    std::array<uint64_t, kReasonNames.size()> read_errors{};
    uint64_t reconnects = 0;  // connection attempts after the first
    uint64_t connects = 0;    // connections made (identified controller)
};

// What made the poll loop publish a snapshot.
enum class SweepEvent {
    Start,  // the service started; nothing read yet
    Sweep,  // a sweep ended (it may have failed part way: see up)
    Up,     // a connection was made and the identity read
    Down,   // the controller stopped answering or a connection attempt failed
};

struct Sweep {
    uint64_t generation = 0;  // 1, 2, ... per published snapshot
    SweepEvent event = SweepEvent::Start;
    bool up = false;          // connected and the last sweep finished without a failed read
    std::string down_reason;  // why not up (one line), empty when up
    Identity identity;
    std::vector<Reading> readings;         // every value polled, in sweep order
    WallClock::time_point started{};       // the last sweep's start
    double duration_s = 0;                 // and how long it took
    WallClock::time_point last_success{};  // end of the last sweep without a failed read
    Counters counters;
    double interval_s = 10;  // poll interval and settings period, for ages and staleness
    int settings_every = 6;

    const Reading *find(const std::string &key) const;
    // Whether a reading counts as current at `now`: the controller is up and
    // the value was read within two of its periods.
    bool fresh(const Reading &r, WallClock::time_point now) const;
};

using Snapshot = std::shared_ptr<const Sweep>;

// Listeners run on the poll thread, right after a snapshot is published; they
// must return at once (hand the snapshot to a thread of their own).
using Listener = std::function<void(const Snapshot &)>;

class Store {
  public:
    Store();
    Snapshot latest() const;
    void publish(const Snapshot &snapshot);  // poll thread only
    // Returns an id for unsubscribe(); listeners are kept in order.
    int subscribe(Listener listener);
    void unsubscribe(int id);

  private:
    mutable std::mutex mutex_;
    Snapshot latest_;
    std::vector<std::pair<int, Listener>> listeners_;
    int next_id_ = 1;
};

}  // namespace qd

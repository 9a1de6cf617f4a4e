// A stand-in for a Quentar charge controller: a Modbus/TCP server serving
// holding registers 1-65536 to several clients at once. Tests, benchmarks and the demo run it
// in-process on an ephemeral loopback port; `quentar-sim` runs it as a program.
//
// Registers are named by their 1-based register number everywhere here, as
// the controller's documentation does; on the wire a request carries the
// register number minus 1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qsim {

using Clock = std::chrono::steady_clock;

// One entry of the simulator's log: a connection opened or closed, or one
// request as it arrived (before any fault was applied to it).
struct Event {
    enum class Kind { Opened, Closed, Request };
    Kind kind = Kind::Request;
    int connection = 0;            // 1, 2, ... in the order connections were accepted
    uint8_t unit = 0;              // unit identifier of the request
    uint8_t function = 0;          // Modbus function code
    uint16_t address = 0;          // PDU address as sent (register number - 1)
    uint16_t quantity = 0;         // registers asked for or written (1 for FC 6)
    std::vector<uint16_t> values;  // values written (FC 6 and FC 16)
    Clock::time_point time{};
};

// What the simulator does to the next request(s) instead of answering
// normally. Faults are queued; each applies to `count` requests in turn.
struct Fault {
    enum class Kind {
        Exception,         // reply with Modbus exception `code` (1-4, 6, ...)
        NoAnswer,          // read the request, never answer it
        Close,             // close the connection instead of answering
        ReadValue,         // answer a read with every register set to `value`
                           // (waits in the queue for a read)
        RefuseWrite,       // answer a write with exception 4, store nothing
                           // (waits in the queue for a write)
        LateAnswer,        // answer correctly after `delay_ms`
        ByteByByte,        // send the reply one byte every `delay_ms`
        CloseMidAnswer,    // send the first half of the reply, then close
        Truncated,         // send the reply without its last byte
        BadLength,         // MBAP length field off by one
        BadProtocolId,     // MBAP protocol identifier 1 instead of 0
        BadTransactionId,  // MBAP transaction identifier + 1
        BadFunctionCode,   // function code of the reply + 1
        StrayBytes,        // a correct reply followed by extra garbage bytes
        PauseMidAnswer,    // send the first half of the reply, the rest after
                           // `delay_ms`
        Pass,              // answer correctly: holds the faults queued behind
                           // it back for `count` requests
    };
    Kind kind = Kind::Exception;
    int code = 2;        // exception code for Kind::Exception
    int delay_ms = 0;    // for LateAnswer and ByteByByte
    uint16_t value = 0;  // for ReadValue
    int count = 1;       // how many requests it applies to
};

struct Options {
    std::string address = "127.0.0.1";  // loopback only in tests
    int port = 0;                       // 0: an ephemeral port
    int device_type = 251;              // 150, 200, 250 or 251: default image
    // Answer exception 2 (illegal data address) for any register outside
    // 4101-4399, 16385-16390 and 20481-20493, as a real controller does.
    bool strict_bands = false;
    // When set, writes other than the password itself (registers
    // 20492-20493) are refused with exception 4 until this password has been
    // written there (upper half to 20492, lower half to 20493). The words
    // are never stored: those registers keep reading the serial number.
    std::optional<int32_t> password;
    // The server stops by itself after this long, however it is used.
    std::chrono::milliseconds lifetime{std::chrono::minutes(10)};
    // Called on the server thread with each log entry as it is logged, after
    // the simulator's lock has been released (it may call back into it).
    std::function<void(const Event &)> on_event;
    // The log keeps at most this many entries, dropping the oldest.
    std::size_t max_events = 100000;

    // Limits against clients that misbehave.
    // A connection with no whole request and no reply bytes taken for this
    // long is closed; bytes of a request dribbling in don't count.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
    // A new client beyond this many connections closes the one idle longest.
    int max_connections = 128;
    // A connection with this many reply bytes unsent is not read again
    // until its client has taken some.
    std::size_t max_unsent_bytes = 64 * 1024;

    // A controller whose values move: called before each read (under the
    // simulator's lock: it must not call back) with the time since the
    // simulator was made; the registers it returns are set first. See
    // solar_day.h for a compressed day under the sun.
    std::function<std::vector<std::pair<int, uint16_t>>(std::chrono::nanoseconds)> live_registers;
};

class Simulator {
  public:
    explicit Simulator(Options options = {});
    ~Simulator();  // stops the server and joins its thread
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Binds exactly the address (a dotted-decimal IPv4 text; 0.0.0.0 for
    // every interface), listens and starts serving on a thread of its own.
    // False when the address is no such text (errno EINVAL) or could not
    // be bound (the reason is in errno).
    bool start();
    void stop();
    int port() const;      // the port actually bound, after start()
    bool running() const;  // started, and neither stopped nor past its lifetime

    // Register image, by 1-based register number (1-65536).
    void set(int reg, uint16_t value);
    void set(int reg, std::initializer_list<uint16_t> values);  // consecutive
    uint16_t get(int reg) const;
    // Puts the default image of a device type back (see default_image()).
    void load_default_image(int device_type);

    void push_fault(Fault fault);
    void clear_faults();

    std::vector<Event> events() const;    // a copy of the log so far
    std::vector<Event> requests() const;  // only the Request entries
    void clear_events();
    int open_connections() const;
    // Replies queued but not yet sent in full (late, slow or paused ones,
    // or those a client has not read).
    int unsent_replies() const;
    std::size_t unsent_bytes() const;       // their bytes, over all connections
    std::size_t peak_unsent_bytes() const;  // the most there have been at once

    // Device behaviour the writes rely on.
    int eeprom_saves() const;               // count of value 4 written to 4160
    bool unlocked() const;                  // password sent (or none is set)
    std::vector<int> cleared_logs() const;  // log numbers cleared via 4354

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True for a dotted-decimal IPv4 text, the only address text the simulator
// takes: four decimal numbers 0-255 without leading zeros, separated by
// dots, at most 15 characters, nothing else.
bool is_ipv4_text(const std::string &text);

// The register image of a running controller of the given device type
// (150, 200, 250 or 251): pairs of register number and value.
std::vector<std::pair<int, uint16_t>> default_image(int device_type);

}  // namespace qsim

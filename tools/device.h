// The controller as the tool sees it: one connection through the library's
// exports, reads that come back as Readings, connecting again after the
// connection was lost, and what the library tells about a field without
// asking the controller.
#pragma once

#include <atomic>
#include <string>

#include "output.h"

namespace qtool {

inline constexpr int kFields = 318;

// Item counts of the block views 1 (identity and network), 2 (live status)
// and 3 (charger settings).
int block_items(int block);
const char *block_title(int block);

// From here on the library's diagnostic lines on standard error are kept
// for the tool's messages instead of reaching the terminal; run once per
// command, before the first library call. The tool writes through err().
void capture_library_stderr();
// What the library printed since the last call, on one line.
std::string library_stderr();

// The host as the library takes it: a dotted IPv4 text. A name is resolved
// here (IPv4, first address). Throws UsageError for an empty host, a name
// that does not resolve, or a port outside 1-65535.
std::string resolve_host(const std::string &host, int port);

// What the library knows of a field without a controller: its register
// number, name and writable flag. Only while not connected.
struct FieldLabel {
    int index = 0;
    int reg = 0;
    std::string name;  // trimmed, UTF-8
    bool writable = false;
};
FieldLabel field_label(int index);

// A FIELD argument: a model key, a field index 0-317 or a register number
// of the library's catalogue. A key of a derived block item names that
// block item. Throws UsageError with what is wrong. Only while not connected.
struct Target {
    int field = -1;
    int block = 0;
    int item = -1;
    const qmodel::Entry *entry = nullptr;  // null for a field without a value
};
Target parse_target(const std::string &text);

class Device {
  public:
    Device(std::string host, int port) : host_(std::move(host)), port_(port) {}
    ~Device();
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    // Connects and detects the controller; true on success. On failure
    // error() holds the library's message.
    bool connect();
    void disconnect();

    const std::string &host() const { return host_; }
    int port() const { return port_; }
    int type() const { return type_; }
    // The model text the controller reports (field 0), or "device type N".
    const std::string &model() const { return model_; }
    const std::string &error() const { return error_; }
    // "Quentar 250 TR, (Rev 3 ) (type 251) at 127.0.0.1:502"
    std::string describe() const;

    Reading field(int index);
    Reading block_item(int block, int item);
    Reading read(const Target &target);

    // After reads failed: true when the controller still answers. The
    // library never notices a lost connection, so this asks it.
    bool answers();
    // Connects again until it works or `stop` is set, with a pause that grows
    // from 1 s to 60 s; says what it does on standard error.
    bool reconnect(const std::atomic<bool> &stop);

  private:
    std::string host_;
    int port_;
    int type_ = 0;
    bool connected_ = false;
    std::string model_;
    std::string error_;
};

// The library's last message, without its line end.
std::string library_error();

// Sleeps until `seconds` have passed or `stop` is set; false when stopped.
bool pause_for(double seconds, const std::atomic<bool> &stop);

}  // namespace qtool

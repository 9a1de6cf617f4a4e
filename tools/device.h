// The controller as the tool sees it: one connection through the library's
// exports, reads that come back as Readings, and connecting again after the
// connection was lost.
#pragma once

#include <atomic>
#include <string>

#include "output.h"

namespace qtool {

// Item counts of the block views 1 (identity and network), 2 (live status)
// and 3 (charger settings).
int block_items(int block);
const char *block_title(int block);

// A dotted-decimal IPv4 text and a port 1-65535; throws UsageError.
void check_address(const std::string &host, int port);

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

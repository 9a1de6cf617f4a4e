// The one place where quentard calls the library's exports. Only the poll
// thread calls these functions (the library has one connection per process
// and no locks); MQTT write jobs reach them through Poller::post().
#pragma once

#include <cstdint>
#include <string>

#include "store/device.h"
#include "store/store.h"

namespace qd::controller {

// A host name or dotted IPv4 text to dotted IPv4 text (the library takes
// nothing else). Empty on failure, with the reason in `error`.
std::string resolve_ipv4(const std::string &host, std::string &error);

struct Connection {
    bool ok = false;
    int device_type = 0;  // 150, 200, 250, 251 when ok
    Reason reason = Reason::Other;
    std::string error;  // one line, when not ok
};
Connection connect(const std::string &ip, int port);
void disconnect();

// One value as the library rendered it, with the last-field record read
// right after the call.
// Fixed buffers, so that a read allocates nothing: the library's value text
// has at most 31 characters, its unit suffix 15, and each Latin-1 character
// takes at most two bytes in UTF-8.
struct Read {
    bool ok = false;
    char library_text[32] = "";       // the value text as the library gave it (8-bit)
    char text[64] = "";               // the same in UTF-8
    char unit[32] = "";               // the unit suffix in UTF-8, untrimmed
    const char *name_text = nullptr;  // the field or block name (the library's constant text)
    int32_t raw = 0;
    int field = 0;                  // field index
    int reg = 0;                    // register number
    Reason reason = Reason::Other;  // when not ok
    int exception = -1;             // Reason::Exception: the code (0-11), -1 beyond 11
};
Read read_block_item(int block, int item);
Read read_field(int field);

// Whether a failed read means the connection is gone or stalled (end the
// sweep, reconnect), rather than the controller refusing one register.
bool connection_lost(const Read &read);
// What a failed read says about the controller, one line.
std::string failure_text(const Read &read);

// Writes (for MQTT command jobs). Each returns the library's result.
using Write = WriteResult;
Write write_register(int field_or_register, const std::string &decimal);
Write save_settings();
Write send_password(const std::string &decimal);  // the caller wipes its copy

// Library 8-bit text to UTF-8 (the controller's texts are Latin-1).
std::string utf8(const char *text);
std::string trim(const std::string &text);

}  // namespace qd::controller

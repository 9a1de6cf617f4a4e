// Modbus/TCP framing: where a request ends in the bytes read so far, and
// the MBAP header of a reply. Plain functions over byte arrays, so that the
// rules can be tried on hand-built frames without a socket.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qsim::mbap {

constexpr std::size_t kHeader = 7;    // transaction, protocol, length, unit
constexpr std::size_t kMaxAdu = 260;  // header + function + 252 data bytes
constexpr uint8_t kStrayBytes[] = {0xDE, 0xAD, 0xBE, 0xEF};

inline uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// What the bytes at the start of a connection's input make of a request.
struct Framing {
    enum class State {
        Incomplete,  // `size` bytes are needed before it can be told more
        Complete,    // the first `size` bytes are one request
        Invalid,     // no request starts like this: protocol identifier not
                     // 0, no function code, or longer than an ADU
    };
    State state = State::Incomplete;
    std::size_t size = kHeader;
};

// Frames the request at the start of `bytes` (the `have` bytes read so far).
Framing frame_request(const uint8_t *bytes, std::size_t have);

// A reply being built in place: at most the answer to a read of 125
// registers (259 bytes) and the stray bytes a fault may add.
struct Frame {
    uint8_t bytes[kMaxAdu + sizeof kStrayBytes] = {};
    std::size_t size = 0;

    void put8(unsigned v) { bytes[size++] = static_cast<uint8_t>(v & 0xFF); }
    void put16(unsigned v)
    {
        put8(v >> 8);
        put8(v);
    }
};

// Starts a reply to `request`: its transaction and unit echoed, the length
// left for finish() to fill in once the PDU is in.
void begin_reply(Frame &reply, const uint8_t *request);
void finish_reply(Frame &reply);

// The whole exception reply to `request`: function code + 0x80, then `code`.
void exception_reply(Frame &reply, const uint8_t *request, int code);

}  // namespace qsim::mbap

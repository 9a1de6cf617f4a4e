#include "mbap.h"

namespace qsim::mbap {

Framing frame_request(const uint8_t *bytes, std::size_t have)
{
    if (have < kHeader)
        return {Framing::State::Incomplete, kHeader};
    // The length counts the unit identifier and the PDU: at least the unit
    // and a function code.
    const std::size_t length = be16(bytes + 4);
    const std::size_t size = kHeader - 1 + length;
    if (be16(bytes + 2) != 0 || length < 2 || size > kMaxAdu)
        return {Framing::State::Invalid, 0};
    if (have < size)
        return {Framing::State::Incomplete, size};
    return {Framing::State::Complete, size};
}

void begin_reply(Frame &reply, const uint8_t *request)
{
    reply.size = 0;
    reply.put8(request[0]);
    reply.put8(request[1]);
    reply.put16(0);  // protocol identifier
    reply.put16(0);  // length, filled in by finish_reply()
    reply.put8(request[6]);
}

void finish_reply(Frame &reply)
{
    const auto length = static_cast<unsigned>(reply.size - (kHeader - 1));
    reply.bytes[4] = static_cast<uint8_t>(length >> 8);
    reply.bytes[5] = static_cast<uint8_t>(length & 0xFF);
}

void exception_reply(Frame &reply, const uint8_t *request, int code)
{
    begin_reply(reply, request);
    reply.put8(request[7] | 0x80u);
    reply.put8(static_cast<unsigned>(code));
    finish_reply(reply);
}

}  // namespace qsim::mbap

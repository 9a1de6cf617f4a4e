/*
 * Picks the fault a request meets and works it into the plan for its answer. take() hands out the
 * front fault if it fits the function code. replace_reply() deals with the kinds that need no
 * device reply, and when it returns false bend_reply() alters the finished frame in the plan, so
 * that frame must be complete by then.
 */
#include "faults.h"

#include <algorithm>
#include <chrono>

namespace qsim {
namespace {

using K = Fault::Kind;

bool is_read(uint8_t function) { return function == 3; }
bool is_write(uint8_t function) { return function == 6 || function == 16; }

void put_be16(uint8_t *p, unsigned v)
{
    p[0] = static_cast<uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<uint8_t>(v & 0xFF);
}

}  // namespace

void FaultQueue::push(const Fault &fault)
{
    if (fault.count >= 1)
        faults_.push_back(fault);
}

// Looks at the front fault only, so one that does not fit holds back those behind it: with
// ReadValue in front, a write passes without a fault even if a Close is queued next.
std::optional<Fault> FaultQueue::take(uint8_t function)
{
    if (faults_.empty())
        return std::nullopt;
    Fault &front = faults_.front();
    if (front.kind == K::ReadValue && !is_read(function))
        return std::nullopt;
    if (front.kind == K::RefuseWrite && !is_write(function))
        return std::nullopt;
    // Copied first, because pop_front() destroys the entry `front` refers to. A count of 3 serves
    // three requests and the entry goes with the third.
    Fault taken = front;
    if (--front.count <= 0)
        faults_.pop_front();
    return taken;
}

bool replace_reply(const Fault &fault, const uint8_t *request, Plan &plan)
{
    switch (fault.kind) {
    case K::Exception:
        mbap::exception_reply(plan.reply, request, fault.code);
        return true;
    case K::RefuseWrite:
        mbap::exception_reply(plan.reply, request, 4);
        return true;
    case K::NoAnswer:
        plan.action = Plan::Action::Drop;
        return true;
    case K::Close:
        plan.action = Plan::Action::Close;
        return true;
    case K::ReadValue:
    case K::LateAnswer:
    case K::ByteByByte:
    case K::CloseMidAnswer:
    case K::Truncated:
    case K::BadLength:
    case K::BadProtocolId:
    case K::BadTransactionId:
    case K::BadFunctionCode:
    case K::StrayBytes:
    case K::PauseMidAnswer:
    case K::Pass:
    default:
        return false;
    }
}

void bend_reply(const Fault &fault, Clock::time_point now, Plan &plan)
{
    mbap::Frame &out = plan.reply;
    const auto delay = std::chrono::milliseconds(std::max(0, fault.delay_ms));
    switch (fault.kind) {
    case K::ReadValue:
        // An exception reply to a read carries 0x83 here and has no registers to overwrite. Values
        // start at byte 9, after the 7-byte header, the function code and the byte count.
        if (out.bytes[7] == 3)
            for (std::size_t i = 9; i + 1 < out.size; i += 2)
                put_be16(out.bytes + i, fault.value);
        break;
    case K::LateAnswer:
        plan.due = now + delay;
        break;
    case K::ByteByByte:
        plan.byte_interval_ms = static_cast<int>(delay.count());
        break;
    case K::CloseMidAnswer:
        out.size /= 2;
        plan.close_after = true;
        break;
    case K::Truncated:
        --out.size;
        break;
    case K::BadLength:
        put_be16(out.bytes + 4, mbap::be16(out.bytes + 4) + 1u);
        break;
    case K::BadProtocolId:
        put_be16(out.bytes + 2, 1);
        break;
    case K::BadTransactionId:
        put_be16(out.bytes, mbap::be16(out.bytes) + 1u);
        break;
    case K::BadFunctionCode:
        out.bytes[7] = static_cast<uint8_t>(out.bytes[7] + 1);
        break;
    case K::StrayBytes:
        for (const uint8_t b : mbap::kStrayBytes)
            out.put8(b);
        break;
    case K::PauseMidAnswer:
        // A one-register read reply has 11 bytes, so 5 go first and 6 wait for rest_due.
        plan.pause_at = out.size / 2;
        plan.rest_due = now + delay;
        break;
    case K::Pass:  // and the kinds replace_reply() handles
    case K::Exception:
    case K::RefuseWrite:
    case K::NoAnswer:
    case K::Close:
        break;
    }
}

}  // namespace qsim

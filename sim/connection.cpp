/*
 * Turns a client's socket bytes into whole requests, and replies into timed sends. receive()
 * gathers one request in in_, which stays there until consume(), so calling receive() again before
 * that reports the same request. send() writes a reply directly if it can and otherwise queues it;
 * flush() then works the queue off from the front as pieces fall due. A full socket sets
 * want_write_, which holds back all sending until writable() clears it. These methods only report
 * that a connection must end; closing it is left to the caller.
 */
#include "connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace qsim {
namespace {

// How long the rest of a request may take once part of it has come, as
// libmodbus's byte timeout.
constexpr auto kByteTimeout = std::chrono::milliseconds(100);

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

// Takes ownership of fd. The counters must outlive the connection, since the destructor still
// gives queued bytes back to them.
Connection::Connection(int id, int fd, QueueCounters &counters, Clock::time_point now)
    : id_(id), fd_(fd), counters_(&counters), last_active_(now)
{
}

Connection::Connection(Connection &&other) noexcept
    : id_(other.id_), fd_(std::exchange(other.fd_, -1)), counters_(other.counters_),
      out_(std::move(other.out_)), queued_bytes_(std::exchange(other.queued_bytes_, 0)),
      want_write_(other.want_write_), have_(other.have_), in_deadline_(other.in_deadline_),
      last_active_(other.last_active_)
{
    std::copy(std::begin(other.in_), std::end(other.in_), std::begin(in_));
    // A moved-from deque need not be empty, and anything left in it would be subtracted from the
    // shared counters a second time when `other` is destroyed.
    other.out_.clear();
}

Connection &Connection::operator=(Connection &&other) noexcept
{
    if (this == &other)
        return *this;
    // Must come before counters_ is replaced: the old queue is given back to the counters it was
    // added to.
    close();
    id_ = other.id_;
    fd_ = std::exchange(other.fd_, -1);
    counters_ = other.counters_;
    out_ = std::move(other.out_);
    other.out_.clear();
    queued_bytes_ = std::exchange(other.queued_bytes_, 0);
    want_write_ = other.want_write_;
    std::copy(std::begin(other.in_), std::end(other.in_), std::begin(in_));
    have_ = other.have_;
    in_deadline_ = other.in_deadline_;
    last_active_ = other.last_active_;
    return *this;
}

Connection::~Connection() { close(); }

void Connection::close()
{
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_WR);
        ::close(fd_);
        fd_ = -1;
    }
    // Runs even without a socket, so the shared counters lose whatever this queue still held. A
    // second close() finds nothing to do.
    while (!out_.empty())
        dequeue();
}

Connection::Input Connection::receive(Clock::time_point now)
{
    bool got = false;
    for (;;) {
        const mbap::Framing f = mbap::frame_request(in_, have_);
        if (f.state == mbap::Framing::State::Invalid)
            return Input::Gone;
        if (f.state == mbap::Framing::State::Complete) {
            last_active_ = now;
            return Input::Request;
        }
        // Asks for no more than the frame still lacks, so a following request stays in the socket
        // until this one is consumed.
        const std::size_t ask = f.size - have_;
        const ssize_t n = recv(fd_, in_ + have_, ask, MSG_DONTWAIT);
        if (n > 0) {
            have_ += static_cast<std::size_t>(n);
            got = true;
            if (static_cast<std::size_t>(n) == ask)
                continue;
            // Short: the socket holds nothing more for now.
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || !would_block(errno)) {
            return Input::Gone;  // closed by the client, or failed
        }
        // Only new bytes move the deadline; a call that reads nothing leaves it running.
        if (got)
            in_deadline_ = now + kByteTimeout;
        return Input::Waiting;
    }
}

void Connection::enqueue(Outgoing o)
{
    const std::size_t size = o.bytes.size() - o.sent;
    queued_bytes_ += size;
    out_.push_back(std::move(o));
    ++counters_->frames;
    const std::size_t total = counters_->bytes += size;
    std::size_t peak = counters_->peak_bytes.load();
    // A failed exchange reloads `peak`, so the loop ends once the stored peak is at least `total`.
    while (total > peak && !counters_->peak_bytes.compare_exchange_weak(peak, total)) {
    }
}

void Connection::dequeue()
{
    const Outgoing &o = out_.front();
    // sent() has already subtracted what went out, so only the unsent rest is taken off here.
    const std::size_t left = o.bytes.size() - o.sent;
    queued_bytes_ -= left;
    counters_->bytes -= left;
    --counters_->frames;
    out_.pop_front();
}

void Connection::sent(std::size_t n, Clock::time_point now)
{
    out_.front().sent += n;
    queued_bytes_ -= n;
    counters_->bytes -= n;
    if (n > 0)
        last_active_ = now;
}

bool Connection::send(const Plan &plan, Clock::time_point now)
{
    const mbap::Frame &f = plan.reply;
    std::size_t done = 0;
    if (plan.immediate(now) && out_.empty() && !want_write_) {
        while (done < f.size) {
            const ssize_t n =
                ::send(fd_, f.bytes + done, f.size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                done += static_cast<std::size_t>(n);
                last_active_ = now;
            } else if (would_block(errno)) {
                want_write_ = true;
                break;
            } else if (errno != EINTR) {
                return false;
            }
        }
        if (done == f.size)
            return true;
    }
    // With pause_at 5, a 12-byte reply is queued as 5 bytes, then 7 more that wait for rest_due.
    const std::size_t first = plan.pause_at > 0 ? plan.pause_at : f.size;
    Outgoing reply;
    reply.bytes.assign(f.bytes + done, f.bytes + std::max(first, done));
    reply.due = done > 0 ? now : plan.due;
    reply.byte_interval_ms = plan.byte_interval_ms;
    reply.close_after = plan.close_after;
    enqueue(std::move(reply));
    if (plan.pause_at > 0) {
        Outgoing rest;
        rest.bytes.assign(f.bytes + first, f.bytes + f.size);
        rest.due = plan.rest_due;
        enqueue(std::move(rest));
    }
    return flush(now);
}

// One send of what is due at the front of the queue: all of it, or one
// byte of a reply that goes byte by byte. False when the socket failed.
bool Connection::send_front(Clock::time_point now)
{
    Outgoing &o = out_.front();
    const std::size_t chunk = o.byte_interval_ms >= 0 ? 1 : o.bytes.size() - o.sent;
    if (chunk == 0)
        return true;
    for (;;) {
        const ssize_t n = ::send(fd_, o.bytes.data() + o.sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent(static_cast<std::size_t>(n), now);
            return true;
        }
        if (would_block(errno)) {
            want_write_ = true;
            return true;
        }
        if (errno != EINTR)
            return false;
    }
}

bool Connection::flush(Clock::time_point now)
{
    while (fd_ >= 0 && !out_.empty() && !want_write_) {
        Outgoing &o = out_.front();
        if (o.due > now)
            return true;
        if (!send_front(now))
            return false;
        if (o.sent < o.bytes.size()) {
            if (want_write_)
                return true;
            // Counted from this send, so a late flush shifts the remaining bytes instead of
            // bunching them. A blocked byte returns above and keeps its due time.
            if (o.byte_interval_ms >= 0)
                o.due = now + std::chrono::milliseconds(o.byte_interval_ms);
            continue;
        }
        // Copied first because dequeue() destroys the element `o` refers to.
        const bool close_after = o.close_after;
        dequeue();
        if (close_after)
            return false;
    }
    return true;
}

}  // namespace qsim

/*
 * Keeps the live connections in a list in order of arrival, with a count for each address and one
 * in total, all under one mutex. A new connection is added first and then pays for its place by
 * having an older one shut down. That early close takes two steps: the slot leaves the counts at
 * once, but stays listed until the server reports its end. A background thread applies the same
 * close to connections that send no request in time.
 */
#include "http/slots.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qd {

namespace {

// A null peer or another address family gives an empty text, so such connections share one
// per-address count.
std::string address_of(const sockaddr *peer)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer == nullptr)
        return text;
    if (peer->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(peer)->sin_addr, text,
                  sizeof text);
    else if (peer->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(peer)->sin6_addr, text,
                  sizeof text);
    return text;
}

}  // namespace

Slots::Slots(SlotLimits limits) : limits_(limits) {}

Slots::~Slots() { stop(); }

Slots::Slot *Slots::opened(int fd, const sockaddr *peer)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    Slot &slot = slots_.emplace_back();
    slot.fd = fd;
    slot.address = address_of(peer);
    slot.since = std::chrono::steady_clock::now();
    // The slot's own position lets closed() erase it without a search; list nodes don't move, so
    // the returned pointer stays valid too.
    slot.self = std::prev(slots_.end());
    ++open_;
    const std::size_t mine = ++per_address_[slot.address];
    if (mine > limits_.per_address)
        close_oldest(&slot.address);
    // Checked after the address's share, whose close already lowers open_: at 4001 open with 251
    // from this address, one close settles both limits.
    if (open_ > limits_.total)
        close_oldest(nullptr);
    return &slot;
}

void Slots::closed(Slot *slot)
{
    if (slot == nullptr)
        return;
    const std::lock_guard<std::mutex> lock(mutex_);
    // A slot shut down early has already left the counts; subtracting it again would wrap them
    // below zero.
    if (!slot->closing) {
        --open_;
        if (--per_address_[slot->address] == 0)
            per_address_.erase(slot->address);
    }
    slots_.erase(slot->self);
}

void Slots::requested(Slot *slot)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (slot != nullptr)
        slot->requested = true;
}

void Slots::streaming(Slot *slot)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (slot != nullptr)
        slot->streaming = true;
}

std::size_t Slots::open() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

// Mutex held. Its socket is still open: the end, told before the close,
// waits for the mutex.
void Slots::close_slot(Slot &slot)
{
    slot.closing = true;
    --open_;
    if (--per_address_[slot.address] == 0)
        per_address_.erase(slot.address);
    shutdown(slot.fd, SHUT_RDWR);
}

// Mutex held. The oldest connection (of `address`, when given) that is not
// being closed, an event stream only when there is nothing else; the
// newest connection is spared.
void Slots::close_oldest(const std::string *address)
{
    Slot *victim = nullptr;
    for (auto it = slots_.begin(); it != slots_.end() && std::next(it) != slots_.end(); ++it) {
        if (it->closing || (address != nullptr && it->address != *address))
            continue;
        if (!it->streaming) {
            victim = &*it;
            break;
        }
        // The oldest stream is only a fallback: with streams A and B, then plain C, then the
        // newest D, A is noted first and C replaces it.
        if (victim == nullptr)
            victim = &*it;
    }
    if (victim != nullptr)
        close_slot(*victim);
}

void Slots::close_late(std::chrono::steady_clock::time_point now)
{
    for (Slot &slot : slots_)
        if (!slot.closing && !slot.requested && now - slot.since > limits_.headers)
            close_slot(slot);
}

void Slots::start()
{
    thread_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            // The wait releases the mutex; an early wake only runs the check sooner.
            wake_.wait_for(lock, std::chrono::seconds(1));
            close_late(std::chrono::steady_clock::now());
        }
    });
}

void Slots::stop()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The mutex is released before the join, because the thread needs it to see stopping_ and
    // leave.
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

}  // namespace qd

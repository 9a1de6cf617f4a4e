#include "http/page/events.h"

#include <algorithm>
#include <exception>
#include <utility>

namespace qd {

std::string status_event(const std::string &document)
{
    std::string event;
    event.reserve(document.size() + 24);
    event += "event: status\ndata: ";
    // A line end inside would split the data field; the documents have none,
    // but a stray one must not break the stream.
    for (const char c : document)
        event += (c == '\n' || c == '\r') ? ' ' : c;
    event += "\n\n";
    return event;
}

EventStream::EventStream(Hooks hooks) : hooks_(std::move(hooks)) {}

void EventStream::set_wake(std::function<void()> wake)
{
    std::function<void()> now;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        hooks_.wake = std::move(wake);
        // Parked before the hook was there: wake at once, or it never is.
        now = unpark_locked();
    }
    if (now)
        now();
}

long EventStream::read(char *buf, std::size_t max)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t done = 0;
    while (done < max && !queue_.empty()) {
        const std::string &front = *queue_.front();
        const std::size_t n = std::min(max - done, front.size() - offset_);
        front.copy(buf + done, n, offset_);  // bytes, not a C string
        done += n;
        offset_ += n;
        if (offset_ == front.size()) {
            queue_.pop_front();
            offset_ = 0;
        }
    }
    if (done > 0)
        return static_cast<long>(done);
    if (ended_)
        return -1;
    if (!parked_) {
        parked_ = true;
        if (hooks_.park)
            hooks_.park();
    }
    return 0;
}

// The connection is parked until it is woken, so it cannot go away between
// this and the call of the hook, which runs after the lock is released.
std::function<void()> EventStream::unpark_locked()
{
    if (!parked_)
        return nullptr;
    parked_ = false;
    return hooks_.wake;
}

void EventStream::push(std::shared_ptr<const std::string> event)
{
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (ended_)
            return;
        queue_.push_back(std::move(event));
        // Drop the oldest whole events beyond the limit; one that is partly
        // sent stays, so the page never sees half an event.
        while (queue_.size() > kMaxWaiting) {
            const auto victim = offset_ > 0 ? queue_.begin() + 1 : queue_.begin();
            queue_.erase(victim);
        }
        wake = unpark_locked();
    }
    if (wake)
        wake();
}

void EventStream::end()
{
    std::function<void()> wake;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ended_ = true;
        wake = unpark_locked();
    }
    if (wake)
        wake();
}

void EventStream::detach()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    parked_ = false;
    hooks_ = {};
}

std::size_t EventStream::waiting() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
}

EventHub::EventHub(Options options) : options_(options), thread_([this] { run(); }) {}

EventHub::~EventHub()
{
    shutdown();
    thread_.join();
}

std::shared_ptr<EventStream> EventHub::open(EventStream::Hooks hooks)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(streams_, [](const std::weak_ptr<EventStream> &s) { return s.expired(); });
    if (stopping_ || streams_.size() >= options_.max_streams)
        return nullptr;
    auto stream = std::make_shared<EventStream>(std::move(hooks));
    stream->push(std::make_shared<const std::string>(
        "retry: " + std::to_string(options_.retry.count()) + "\n\n"));
    if (newest_)
        stream->push(newest_);
    else if (unbuilt_ && !pending_)
        pending_ = std::move(unbuilt_);  // the first page since the last sweep: build it now
    streams_.push_back(stream);
    if (pending_)
        wake_.notify_one();
    return stream;
}

void EventHub::post(std::function<std::string()> document)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(streams_, [](const std::weak_ptr<EventStream> &s) { return s.expired(); });
        if (streams_.empty() && !pending_) {
            // Nobody watches: kept unbuilt for the first page that opens,
            // without waking the hub's thread for it.
            unbuilt_ = std::move(document);
            newest_.reset();
            return;
        }
        pending_ = std::move(document);
    }
    wake_.notify_one();
}

void EventHub::shutdown()
{
    std::vector<std::shared_ptr<EventStream>> open;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        for (const auto &weak : streams_)
            if (auto s = weak.lock())
                open.push_back(std::move(s));
        streams_.clear();
    }
    wake_.notify_one();
    for (const auto &s : open)
        s->end();
}

std::size_t EventHub::streams()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(streams_, [](const std::weak_ptr<EventStream> &s) { return s.expired(); });
    return streams_.size();
}

std::size_t EventHub::published() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return published_;
}

// Under the hub's lock, so that a stream opened meanwhile gets the event
// exactly once (from open() or from here).
void EventHub::publish_locked(const std::shared_ptr<const std::string> &event)
{
    for (const auto &weak : streams_)
        if (auto s = weak.lock())
            s->push(event);
}

void EventHub::run()
{
    const auto keepalive = std::make_shared<const std::string>(": keepalive\n\n");
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const bool woken = wake_.wait_for(lock, options_.keepalive,
                                          [this] { return stopping_ || pending_ != nullptr; });
        if (stopping_)
            break;
        if (!woken) {
            publish_locked(keepalive);
            continue;
        }
        std::erase_if(streams_, [](const std::weak_ptr<EventStream> &s) { return s.expired(); });
        if (streams_.empty()) {
            // Nobody watches: keep the document unbuilt until a page opens.
            unbuilt_ = std::move(pending_);
            pending_ = nullptr;
            newest_.reset();
            continue;
        }
        const std::function<std::string()> make = std::move(pending_);
        pending_ = nullptr;
        unbuilt_ = nullptr;
        lock.unlock();
        std::shared_ptr<const std::string> event;
        try {
            event = std::make_shared<const std::string>(status_event(make()));
        } catch (const std::exception &) {
            // A document that cannot be built is skipped; the next sweep
            // brings another.
        }
        lock.lock();
        if (event) {
            newest_ = event;
            ++published_;
            publish_locked(event);
        }
    }
}

}  // namespace qd

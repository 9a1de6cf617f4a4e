// Server-Sent Events for the live page (/api/v1/events): after every sweep
// the status document goes to every connected page as one event
//
//   event: status
//   data: {...}
//
// The poll thread only hands over a way to build the document; the hub's own
// thread builds it once and queues it on every stream. The HTTP side drains
// a stream when its connection can take more, and parks the connection while
// nothing waits (see EventStream::read). A comment line every `keepalive`
// keeps idle streams open through proxies and finds pages that went away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qd {

class EventStream {
  public:
    // How the HTTP side parks and wakes its connection. `park` is called
    // from within read(), under the stream's lock, when nothing waits;
    // `wake` once after each park, when something arrives or the stream
    // ends, outside the lock (the connection stays parked until then).
    struct Hooks {
        std::function<void()> park;
        std::function<void()> wake;
    };
    explicit EventStream(Hooks hooks);
    // Sets the wake hook once the connection exists.
    void set_wake(std::function<void()> wake);

    // Copies up to `max` bytes of the waiting events into `buf`: the count,
    // 0 when nothing waits (the connection has been parked), or -1 once the
    // stream has ended (the service stops).
    long read(char *buf, std::size_t max);

    // Queues one whole event. A page that does not keep up loses the older
    // of its waiting events, never a part of one: each event carries the
    // whole state, so the newest is all it needs.
    void push(std::shared_ptr<const std::string> event);
    void end();
    // The connection is gone: no hook is called after this returns.
    void detach();
    std::size_t waiting() const;  // events queued, for tests

    static constexpr std::size_t kMaxWaiting = 4;

  private:
    std::function<void()> unpark_locked();

    Hooks hooks_;
    mutable std::mutex mutex_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::size_t offset_ = 0;  // bytes of queue_.front() already sent
    bool parked_ = false;
    bool ended_ = false;
};

class EventHub {
  public:
    struct Options {
        std::size_t max_streams = 64;
        std::chrono::milliseconds keepalive{15000};
        std::chrono::milliseconds retry{2000};  // the page's reconnect pause
    };
    explicit EventHub(Options options);
    ~EventHub();  // ends every stream and joins the thread
    EventHub(const EventHub &) = delete;
    EventHub &operator=(const EventHub &) = delete;

    // A new stream, already holding the retry hint and the newest event
    // (or, when no page was open at the last sweep, getting it as soon as the
    // hub has built it); null when max_streams are open.
    std::shared_ptr<EventStream> open(EventStream::Hooks hooks);
    // Called on the poll thread after a sweep or an up/down change: returns
    // at once; `document` runs on the hub's thread, and only while a stream
    // is open. Only the newest is kept when several arrive before the thread
    // gets to them.
    void post(std::function<std::string()> document);
    // Ends every stream (their connections finish) and refuses new ones.
    void shutdown();

    std::size_t streams();
    // Events built so far (for the benchmark and the tests).
    std::size_t published() const;

  private:
    void run();
    void publish_locked(const std::shared_ptr<const std::string> &event);

    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::function<std::string()> pending_;
    std::function<std::string()> unbuilt_;  // posted while no stream was open
    std::shared_ptr<const std::string> newest_;
    std::vector<std::weak_ptr<EventStream>> streams_;
    bool stopping_ = false;
    std::size_t published_ = 0;
    std::thread thread_;
};

// "event: status\ndata: DOCUMENT\n\n"; a document must be one line (a JSON
// text without indentation is).
std::string status_event(const std::string &document);

}  // namespace qd

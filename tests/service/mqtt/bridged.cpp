/*
 * Starts one test's broker, simulator and service in that order, and gives the test helpers to
 * observe them. The service's command line is built from the ports and files the other two hold
 * once they run, so start_service comes after SetUp. Request events arrive on the simulator's
 * thread and reach the test's hook through a copy made under a mutex. What the service publishes
 * is read back through peers, whose message lists are searched and parsed here, while the
 * simulator's own event log is reduced to the register writes in it.
 */
#include "bridged.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

namespace mqtttest {

namespace {

qsim::Options sim_options(Bridged *self, std::function<void(const qsim::Event &)> *hook,
                          std::mutex *mu)
{
    (void)self;
    qsim::Options o;
    // Port 0 lets the system choose a free one; service_args reads it back with sim.port().
    o.port = 0;
    o.device_type = 251;
    o.password = kWritePassword;
    o.lifetime = std::chrono::minutes(5);
    o.on_event = [hook, mu](const qsim::Event &e) {
        // The hook is copied under the lock and called outside it, so a hook may call on_request
        // itself without deadlock. The price is that a hook just replaced can still be running
        // when on_request returns.
        std::function<void(const qsim::Event &)> f;
        {
            std::lock_guard lock(*mu);
            f = *hook;
        }
        if (f && e.kind == qsim::Event::Kind::Request)
            f(e);
    };
    return o;
}

}  // namespace

// sim is declared before hook_ and hook_mu_, so neither is constructed yet. Only their addresses
// may be taken here; nothing may use them until the constructor is done.
Bridged::Bridged() : sim(sim_options(this, &hook_, &hook_mu_)) {}

void Bridged::on_request(std::function<void(const qsim::Event &)> hook)
{
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
}

void Bridged::SetUp()
{
    ASSERT_TRUE(broker.ready());
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(sim.start());
    write_password_file = dir.write("write.password", std::string(kWritePasswordText) + "\n");
}

void Bridged::TearDown()
{
    service.reset();
    sim.stop();  // before the hook goes
}

// Call this after the broker has started, since its first start may move to other ports. Flags and
// values stay separate elements: the broker attack tests find "--mqtt-port" and overwrite the
// element after it.
std::vector<std::string> Bridged::service_args(const ServiceOptions &o) const
{
    std::vector<std::string> a = {QUENTARD_PROGRAM,
                                  "--controller-host",
                                  "127.0.0.1",
                                  "--controller-port",
                                  std::to_string(sim.port()),
                                  "--controller-name",
                                  "garage",
                                  "--controller-reconnect-min",
                                  "0.1",
                                  "--controller-reconnect-max",
                                  "0.4",
                                  "--poll-interval",
                                  o.interval,
                                  "--http-port",
                                  "0",
                                  "--history-enabled",
                                  "false",
                                  "--mqtt-host",
                                  "127.0.0.1",
                                  "--mqtt-port",
                                  std::to_string(o.tls ? broker.tls_port() : broker.port()),
                                  "--mqtt-username",
                                  broker.user(),
                                  "--mqtt-password-file",
                                  broker.password_file(),
                                  "--mqtt-keepalive",
                                  std::to_string(o.keepalive)};
    if (o.tls)
        a.insert(a.end(), {"--mqtt-ca-file", broker.ca_file()});
    if (o.commands)
        a.insert(a.end(),
                 {"--mqtt-commands", "true", "--mqtt-write-password-file", write_password_file});
    a.insert(a.end(), o.extra.begin(), o.extra.end());
    return a;
}

void Bridged::start_service(const ServiceOptions &options)
{
    service = std::make_unique<Child>(service_args(options));
    const int at = service->wait_for_text("listening on http://", std::chrono::seconds(10));
    // A failed ASSERT leaves only this function, so the caller goes on, with http_port unchanged.
    ASSERT_GE(at, 0) << service->output();
    const std::string line = service->lines()[static_cast<std::size_t>(at)].text;
    http_port = std::stoi(line.substr(line.rfind(':') + 1));
}

void Bridged::stop_service()
{
    if (!service)
        return;
    service->signal(SIGTERM);
    // The Child object is kept, so service_log() still has its output after the stop.
    EXPECT_EQ(service->wait(std::chrono::seconds(10)), 0) << service->output();
}

std::unique_ptr<Peer> Bridged::peer(const std::vector<std::string> &topics, const std::string &id)
{
    auto p = std::make_unique<Peer>(broker, topics, false, id);
    // ASSERT cannot be used in a function that returns a value, so a peer that is not ready is
    // reported and still returned.
    EXPECT_TRUE(p->ready()) << p->output();
    return p;
}

std::map<std::string, nlohmann::json> Bridged::configs(Peer &p, std::size_t count,
                                                       milliseconds limit)
{
    std::map<std::string, nlohmann::json> out;
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        // Each pass rebuilds the map from the whole message list, so the last message on a topic
        // decides. When time runs out the caller gets what was found, possibly fewer than count.
        out.clear();
        for (const Message &m : p.messages()) {
            // The size check keeps size() - 7 from wrapping around on short topics.
            if (m.topic.size() < 7 || m.topic.compare(m.topic.size() - 7, 7, "/config") != 0)
                continue;
            // An empty payload withdraws a configuration. One that is not JSON is stored as a
            // discarded value and still counts.
            if (m.payload.empty())
                out.erase(m.topic);
            else
                out[m.topic] = nlohmann::json::parse(m.payload, nullptr, false);
        }
        if (out.size() >= count)
            return out;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return out;
}

nlohmann::json Bridged::next_state(Peer &p, std::size_t from, milliseconds limit)
{
    // The null payload accepts any state. With from at 0, a message that came before the call can
    // be the one returned.
    const auto m = p.wait(std::string(kBase) + "state", nullptr, limit, from);
    if (!m)
        return nullptr;
    return nlohmann::json::parse(m->payload, nullptr, false);
}

std::string Bridged::http_get(const std::string &path) const
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(http_port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This limits each recv, not the whole reply. Without "Connection: close" in the request, the
    // read loop could sit out these 5 s waiting for an end that does not come.
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string reply;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0) {
        const std::string req =
            "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
            char buf[8192];
            for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
                reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    close(fd);
    // The reply is raw, status line and headers included, and empty when the connection or the
    // send failed.
    return reply;
}

std::vector<std::pair<int, std::vector<uint16_t>>> writes(const std::vector<qsim::Event> &log)
{
    std::vector<std::pair<int, std::vector<uint16_t>>> out;
    for (const qsim::Event &e : log) {
        if (e.kind != qsim::Event::Kind::Request || (e.function != 6 && e.function != 16))
            continue;
        // Addresses in requests count from 0 and register numbers from 1: address 20491 is
        // register 20492, a password write, and is skipped. A request for several registers gives
        // one entry under its first register.
        const int reg = e.address + 1;
        if (reg == 20492 || reg == 20493)
            continue;
        out.emplace_back(reg, e.values);
    }
    return out;
}

}  // namespace mqtttest

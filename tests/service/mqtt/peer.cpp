/*
 * Talks MQTT through a child process: every request goes to it as a JSON object, and its output
 * lines are read back as events (an "event" key) or as received messages (a "topic" key). The
 * constructor starts the child and waits until it has subscribed or been refused, so ready() is
 * settled once it returns. Nothing received is stored here; messages(), and wait() through it,
 * parse the child's lines anew on each call.
 */
#include "peer.h"

#include <gtest/gtest.h>

namespace mqtttest {

namespace {

// The callers that parse a matched line again without these checks rely on them having passed
// here.
bool is_event(const Line &l, const char *event)
{
    if (l.err || l.text.empty() || l.text[0] != '{')
        return false;
    // With exceptions off, malformed text gives a discarded value, which is_object() below turns
    // down.
    const auto j = nlohmann::json::parse(l.text, nullptr, false);
    return j.is_object() && j.value("event", "") == event;
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string h;
    // Unsigned, so that a byte of 0x80 or more doesn't become a negative index: 0xAB gives
    // digits[10] and digits[11], "ab".
    for (const unsigned char c : bytes) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

}  // namespace

Peer::Peer(const Broker &broker, const std::vector<std::string> &topics, bool tls,
           const std::string &client_id)
{
    std::vector<std::string> argv = {QUENTAR_PYTHON,
                                     "-B",
                                     QUENTAR_MQTT_PEER,
                                     "--port",
                                     std::to_string(tls ? broker.tls_port() : broker.port()),
                                     "--user",
                                     broker.user(),
                                     "--password-file",
                                     broker.password_file(),
                                     "--client-id",
                                     client_id};
    if (tls)
        argv.insert(argv.end(), {"--ca", broker.ca_file()});
    for (const std::string &t : topics)
        argv.insert(argv.end(), {"--subscribe", t});
    child_ = std::make_unique<Child>(argv);
    // The first wait takes either outcome, so a refusal ends it at once instead of after 10
    // seconds. The second, with no time to wait, then tells which of the two it was.
    ready_ = child_->wait_for(
                 [](const Line &l) { return is_event(l, "subscribed") || is_event(l, "refused"); },
                 std::chrono::seconds(10)) >= 0 &&
             child_->wait_for([](const Line &l) { return is_event(l, "subscribed"); },
                              milliseconds(0)) >= 0;
}

int Peer::refused(milliseconds limit)
{
    // -1 stands both for no refusal in time and for a refusal that carries no "rc".
    const int at = child_->wait_for([](const Line &l) { return is_event(l, "refused"); }, limit);
    if (at < 0)
        return -1;
    return nlohmann::json::parse(child_->lines()[static_cast<std::size_t>(at)].text)
        .value("rc", -1);
}

void Peer::publish(const std::string &topic, const std::string &payload, bool retain, int qos)
{
    // The payload must be valid UTF-8, since dump() throws otherwise; publish_bytes() takes the
    // rest as hex.
    child_->send(nlohmann::json{
        {"publish", topic  },
        {"payload", payload},
        {"retain",  retain },
        {"qos",     qos    }
    }.dump());
}

void Peer::publish_bytes(const std::string &topic, const std::string &bytes, int qos)
{
    child_->send(nlohmann::json{
        {"publish", topic     },
        {"hex",     hex(bytes)},
        {"qos",     qos       }
    }.dump());
}

bool Peer::publish_acked(const std::string &topic, const std::string &payload, bool retain,
                         milliseconds limit)
{
    // Ids start at 1, so a "published" line without one, read as 0 below, is never taken for this
    // publish.
    const int id = next_id_++;
    child_->send(nlohmann::json{
        {"publish", topic  },
        {"payload", payload},
        {"retain",  retain },
        {"qos",     1      },
        {"id",      id     }
    }
                     .dump());
    return child_->wait_for(
               [id](const Line &l) {
                   if (!is_event(l, "published"))
                       return false;
                   return nlohmann::json::parse(l.text).value("id", 0) == id;
               },
               limit) >= 0;
}

std::vector<Message> Peer::messages() const
{
    std::vector<Message> out;
    for (const Line &l : child_->lines()) {
        if (l.err || l.text.empty() || l.text[0] != '{')
            continue;
        const auto j = nlohmann::json::parse(l.text, nullptr, false);
        if (!j.is_object() || !j.contains("topic"))
            continue;
        out.push_back(
            {j.value("topic", ""), j.value("payload", ""), j.value("retain", false), l.time});
    }
    return out;
}

std::unique_ptr<Message> Peer::wait(const std::string &topic, const char *payload,
                                    milliseconds limit, std::size_t from)
{
    // Fixed once, so that unrelated lines waking the loop don't extend the limit.
    const auto end = Clock::now() + limit;
    while (true) {
        // Counted before looking: a line that comes in between ends the
        // wait below at once instead of being waited past.
        const std::size_t seen_lines = child_->line_count();
        const std::vector<Message> all = messages();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].topic == topic && (payload == nullptr || all[i].payload == payload))
                return std::make_unique<Message>(all[i]);
        // Checked after the search, so even a limit of 0 looks once at what is already there.
        const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return nullptr;
        child_->wait_for([](const Line &) { return true; }, left, seen_lines);
    }
}

}  // namespace mqtttest

/*
 * Turns one Scrape into the text a monitoring system reads, and writes such a text to disk. Both
 * formats take their values from the same filter, which drops failed readings, fields without a
 * model entry and repeated keys, and hands on pointers into the scrape, so the scrape must outlive
 * the list. Prometheus output puts the identity texts into the labels of one sample and gives
 * other readings a family each; InfluxDB output puts everything on one line. File replacement
 * stands apart from both and gives system errors back as text.
 */
#include "exporters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "common/line_protocol.h"
#include "common/prometheus.h"

namespace qtool {

namespace {

std::string sample(double value)
{
    // Fifteen significant digits keep a decimal value short: 0.1 gives "0.1", where seventeen
    // would give 0.10000000000000001.
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}

// The readings that give a value, each key once.
std::vector<const Reading *> usable(const std::vector<Reading> &readings)
{
    std::vector<const Reading *> list;
    std::set<std::string_view> seen;
    // The insert runs only when the other tests have passed, so a failed reading does not use up
    // its key and a later good one with the same key is still taken.
    for (const Reading &r : readings)
        if (r.ok && r.entry != nullptr && r.value.type != qmodel::Value::Type::failed &&
            seen.insert(r.entry->key).second)
            list.push_back(&r);
    return list;
}

void device_info(std::string &out, const Scrape &scrape, const std::vector<const Reading *> &list)
{
    qcommon::prometheus_family(out, "quentar_device_info", "gauge",
                               "Device type code, model and identity of the controller.");
    const auto add = [&out](std::string_view key, const std::string &text) {
        out += "," + std::string(key) + "=\"" + qcommon::escape_label(text) + "\"";
    };
    out += "quentar_device_info{" + std::string(qmodel::kDeviceTypeLabel) + "=\"" +
           std::to_string(scrape.device_type) + "\"";
    // The model text is read at each connection; a scrape that did not read
    // field 0 itself still labels it.
    const std::string_view model_key = qmodel::by_field(0)->key;
    // Guards against writing the same label twice: scrape.model fills in only when no info reading
    // carried the model key.
    bool model_read = false;
    for (const Reading *r : list)
        if (r->entry->kind == qmodel::Kind::info) {
            add(r->entry->key, from_device(r->value.text.c_str()));
            model_read = model_read || r->entry->key == model_key;
        }
    if (!model_read)
        add(model_key, scrape.model);
    out += "} 1\n";
}

void value_family(std::string &out, const Reading &r)
{
    const qmodel::Entry &e = *r.entry;
    switch (e.kind) {
    case qmodel::Kind::info:
        return;
    case qmodel::Kind::state_set:
        qcommon::prometheus_family(out, e.metric, "gauge", e.help);
        // One sample for each state the entry knows, 1 for the current one and 0 for the rest. The
        // match is by address, so value.state has to point into this entry's own states.
        for (const qmodel::State &s : e.states)
            out += std::string(e.metric) + "{" + std::string(e.state_label) + "=\"" +
                   std::string(s.key) + "\"} " + (r.value.state == &s ? "1" : "0") + "\n";
        return;
    case qmodel::Kind::gauge:
    case qmodel::Kind::counter:
        qcommon::prometheus_family(out, e.metric,
                                   e.kind == qmodel::Kind::counter ? "counter" : "gauge", e.help);
        out += std::string(e.metric) + " " + sample(qmodel::metric_value(e, r.value.number)) + "\n";
        return;
    }
}

}  // namespace

std::string prometheus(const Scrape &scrape)
{
    std::string out;
    int failures = 0;
    for (const Reading &r : scrape.readings)
        failures += r.ok ? 0 : 1;
    qcommon::prometheus_family(
        out, "quentar_up", "gauge",
        "Whether the controller answered and was identified (1) or not (0).");
    out += "quentar_up " + std::string(scrape.up ? "1" : "0") + "\n";
    qcommon::prometheus_family(out, "quentar_scrape_duration_seconds", "gauge",
                               "Time taken to connect and read.");
    out += "quentar_scrape_duration_seconds " + sample(scrape.seconds) + "\n";
    if (!scrape.up)
        return out;
    qcommon::prometheus_family(out, "quentar_read_failures", "gauge",
                               "Reads of this scrape that failed.");
    out += "quentar_read_failures " + std::to_string(failures) + "\n";
    const std::vector<const Reading *> list = usable(scrape.readings);
    device_info(out, scrape, list);
    for (const Reading *r : list)
        value_family(out, *r);
    return out;
}

std::string influx_line(const Scrape &scrape, std::chrono::system_clock::time_point when)
{
    qcommon::InfluxLine line("quentar");
    line.tag("host", scrape.host);
    line.tag("port", std::to_string(scrape.port));
    line.field_integer("up", scrape.up ? 1 : 0);
    line.field("scrape_duration_seconds", scrape.seconds);
    // Numbers go out in the model's unit, without the metric_value() conversion used for
    // Prometheus. usable() has removed failed values, so that label only completes the switch.
    for (const Reading *r : usable(scrape.readings)) {
        switch (r->value.type) {
        case qmodel::Value::Type::number:
            line.field(r->entry->key, r->value.number);
            break;
        case qmodel::Value::Type::state:
            line.field_text(r->entry->key, r->value.state->key);
            break;
        case qmodel::Value::Type::text:
        case qmodel::Value::Type::failed:
            line.field_text(r->entry->key, from_device(r->value.text.c_str()));
            break;
        }
    }
    return line.finish(when);
}

std::string replace_file(const std::string &path, const std::string &text)
{
    const std::size_t slash = path.rfind('/');
    // dir keeps its slash: "/a/b.prom" leads to "/a/.b.prom.XXXXXX", a bare "b.prom" to
    // "./.b.prom.XXXXXX". The temporary file has to share the target's folder because rename()
    // does not work across file systems.
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base.empty())
        return "no file name in " + path;
    std::string temp = dir + (slash == std::string::npos ? "/" : "") + "." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return "cannot create a file beside " + path + ": " + std::strerror(errno);
    std::size_t done = 0;
    int error = 0;
    while (done < text.size() && error == 0) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    // mkostemp() creates the file for its owner alone; 0644 lets a collector under another account
    // read it. The sync comes before the rename, so that a crash does not leave the final name on
    // data that never reached the disk.
    if (error == 0 && (fchmod(fd, 0644) != 0 || fsync(fd) != 0))
        error = errno;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
        error = errno;
    // When a step failed, the old file at path is still in place; only the temporary one is
    // removed.
    if (error != 0) {
        unlink(temp.c_str());
        return "cannot write " + path + ": " + std::strerror(error);
    }
    return {};
}

}  // namespace qtool

/*
 * Builds the daemon's settings from built-in defaults, an optional TOML file, environment
 * variables and command-line flags, and returns either a complete Settings or the first error met.
 * The table kKeys drives it: a row ties a key's file path, variable and flag to a default, limits,
 * an optional check and a member of Settings. A source's value is converted to a Value by
 * from_text or from_toml, judged by check_value, and written by store. Origins is filled
 * alongside, so that checks across several keys, which run last in finish, can say where a value
 * came from.
 */
#include "base/config.h"

#include "field_model.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace qd {

namespace {

// Follows the convention of the row checks here: "" means good, anything else is the end of an
// error message. The wording starts with a verb because list_problem puts the quoted item in front
// of it. These functions return string literals, so the pointer stays valid however long the
// caller keeps it.
const char *field_key(const std::string &word)
{
    return qmodel::by_key(word) != nullptr ? "" : "is not a key of the field model";
}

// A base URL of http or https without a user or password in it (the secret
// belongs in a file or credential), a query or a fragment.
const char *influx_url(const std::string &url)
{
    // Empty is the default and means that no server is configured, so it must pass before the
    // scheme is looked at.
    if (url.empty())
        return "";
    const bool tls = url.rfind("https://", 0) == 0;
    if (!tls && url.rfind("http://", 0) != 0)
        return "must start with http:// or https://";
    const std::string_view rest = std::string_view(url).substr(tls ? 8 : 7);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    if (authority.empty())
        return "names no host";
    // Looked for in the authority alone, because an '@' later in the path is no user information.
    // The message leaves the URL out, as it may hold a password at this point.
    if (authority.find('@') != std::string_view::npos)
        return "must not hold a user or password (use influx.username and influx.password_file)";
    if (rest.find_first_of("?#") != std::string_view::npos)
        return "must not hold a query or fragment (the database is influx.database)";
    if (url.find_first_of(" \t\r\n") != std::string::npos)
        return "must not hold blanks";
    return "";
}

// The name goes into metric labels, MQTT topics and log lines.
bool plain_name(std::string_view name)
{
    // isalnum is undefined for negative values, and char may be signed: a byte of a UTF-8 letter
    // has to go through unsigned char first.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
    });
}
const char *instance_name(const std::string &word)
{
    // Lets the empty name through, which plain_name refuses, because empty means "not given" here;
    // finish then derives a name and puts it through plain_name itself.
    return word.empty() || plain_name(word) ? "" : "must be 1-64 letters, digits, '-', '_' or '.'";
}

// What the HTTP server can listen on: no names, no short forms.
const char *numeric_address(const std::string &word)
{
    // in6_addr is the larger of the two results (16 bytes against 4), so one buffer serves both
    // calls. Its content is not used: only the return value 1, a complete and valid address,
    // counts. Empty text fails both calls, so http.address cannot be left empty.
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, word.c_str(), buf) == 1 || inet_pton(AF_INET6, word.c_str(), buf) == 1
               ? ""
               : "not a numeric IPv4 or IPv6 address";
}

// A topic prefix: levels without wildcards, no empty level.
const char *topic_prefix(const std::string &t)
{
    // The test for empty has to come first, since front and back are undefined on an empty string.
    // "home/solar" passes; "/home", "home/" and "home//solar" each hold an empty level and are
    // refused.
    const bool good = !t.empty() && t.find_first_of("+#") == std::string::npos &&
                      t.front() != '/' && t.back() != '/' && t.find("//") == std::string::npos;
    return good ? "" : "must be topic levels without '+', '#' or empty levels";
}

// A credential is a file name inside $CREDENTIALS_DIRECTORY, nothing more.
const char *credential_name(const std::string &n)
{
    // Empty means no credential was given. Without a slash the name cannot step into another
    // directory, and "." and ".." are the two slashless names that would still mean a directory.
    const bool good = n.empty() || (n != "." && n != ".." && n.find('/') == std::string::npos);
    return good ? "" : "must be a credential's name, not a path";
}

// clang-format off
// (one row per key; the columns stay aligned for review)
const std::vector<KeyRow> kKeys = {
    // ---- [controller]
    {"controller.host", "QUENTARD_CONTROLLER_HOST", "--controller-host", "", 1, 253, "",
     &Settings::controller_host, "controller address: dotted IPv4 or a host name (required)"},
    {"controller.port", "QUENTARD_CONTROLLER_PORT", "--controller-port", "502", 1, 65535, "",
     &Settings::controller_port, "controller's Modbus/TCP port"},
    {"controller.name", "QUENTARD_CONTROLLER_NAME", "--controller-name", "", 0, 64, "",
     &Settings::name, "instance label (default: the configuration file's name, else the host)",
     instance_name},
    {"controller.reconnect_min", "QUENTARD_CONTROLLER_RECONNECT_MIN", "--controller-reconnect-min",
     "1", 0.05, 3600, "", &Settings::reconnect_min_s, "first pause before reconnecting, seconds"},
    {"controller.reconnect_max", "QUENTARD_CONTROLLER_RECONNECT_MAX", "--controller-reconnect-max",
     "60", 0.05, 3600, "", &Settings::reconnect_max_s, "longest pause between reconnects, seconds"},
    // ---- [poll]
    {"poll.interval", "QUENTARD_POLL_INTERVAL", "--poll-interval", "10", 0.1, 86400, "",
     &Settings::interval_s, "seconds between sweeps of the status block"},
    {"poll.settings_every", "QUENTARD_POLL_SETTINGS_EVERY", "--poll-settings-every", "6", 1, 100000,
     "", &Settings::settings_every, "read the settings block every N sweeps"},
    {"poll.blocks", "QUENTARD_POLL_BLOCKS", "--poll-blocks", "identity,status,settings", 0, 3,
     "identity,status,settings", &Settings::blocks, "blocks to read"},
    {"poll.fields", "QUENTARD_POLL_FIELDS", "--poll-fields", "", 0, 318, "",
     &Settings::fields, "further field keys to read every sweep", field_key},
    // ---- [http]
    {"http.address", "QUENTARD_HTTP_ADDRESS", "--http-address", "127.0.0.1", 2, 45, "",
     &Settings::listen_address, "listen address (numeric IPv4 or IPv6)", numeric_address},
    {"http.port", "QUENTARD_HTTP_PORT", "--http-port", "9792", 0, 65535, "",
     &Settings::listen_port, "listen port (0: any free port, printed on stdout)"},
    {"http.threads", "QUENTARD_HTTP_THREADS", "--http-threads", "2", 1, 16, "",
     &Settings::http_threads, "threads answering HTTP requests"},
    // ---- [log]
    {"log.level", "QUENTARD_LOG_LEVEL", "--log-level", "info", 1, 16, "error,warning,info,debug",
     &Settings::log_level, "least severe message logged"},
    // ---- [mqtt]
    {"mqtt.host", "QUENTARD_MQTT_HOST", "--mqtt-host", "", 0, 253, "",
     &Settings::mqtt_host, "MQTT broker host name or address (empty: no MQTT)"},
    {"mqtt.port", "QUENTARD_MQTT_PORT", "--mqtt-port", "1883", 1, 65535, "",
     &Settings::mqtt_port, "MQTT broker port (8883 is usual with TLS)"},
    {"mqtt.client_id", "QUENTARD_MQTT_CLIENT_ID", "--mqtt-client-id", "", 0, 64, "",
     &Settings::mqtt_client_id, "MQTT client id (default: quentard- and the name)"},
    {"mqtt.username", "QUENTARD_MQTT_USERNAME", "--mqtt-username", "", 0, 128, "",
     &Settings::mqtt_username, "MQTT user name"},
    {"mqtt.password_file", "QUENTARD_MQTT_PASSWORD_FILE", "--mqtt-password-file", "", 0, 4096, "",
     &Settings::mqtt_password_file, "file holding the MQTT password"},
    {"mqtt.password_credential", "QUENTARD_MQTT_PASSWORD_CREDENTIAL",
     "--mqtt-password-credential", "", 0, 255, "", &Settings::mqtt_password_credential,
     "systemd credential holding the MQTT password", credential_name},
    {"mqtt.ca_file", "QUENTARD_MQTT_CA_FILE", "--mqtt-ca-file", "", 0, 4096, "",
     &Settings::mqtt_ca_file, "CA certificate file: connect with TLS and check the broker"},
    {"mqtt.keepalive", "QUENTARD_MQTT_KEEPALIVE", "--mqtt-keepalive", "60", 5, 65535, "",
     &Settings::mqtt_keepalive_s, "MQTT keepalive, seconds"},
    {"mqtt.base_topic", "QUENTARD_MQTT_BASE_TOPIC", "--mqtt-base-topic", "quentar", 1, 128, "",
     &Settings::mqtt_base_topic, "first topic level: BASE/NAME/state, BASE/NAME/availability",
     topic_prefix},
    {"mqtt.discovery", "QUENTARD_MQTT_DISCOVERY", "--mqtt-discovery", "true", 0, 0, "",
     &Settings::mqtt_discovery, "publish Home Assistant discovery configurations"},
    {"mqtt.discovery_prefix", "QUENTARD_MQTT_DISCOVERY_PREFIX", "--mqtt-discovery-prefix",
     "homeassistant", 1, 128, "", &Settings::mqtt_discovery_prefix,
     "Home Assistant discovery prefix", topic_prefix},
    {"mqtt.commands", "QUENTARD_MQTT_COMMANDS", "--mqtt-commands", "false", 0, 0, "",
     &Settings::mqtt_commands, "accept writes from MQTT (needs the write-lock password)"},
    {"mqtt.write_password_file", "QUENTARD_MQTT_WRITE_PASSWORD_FILE", "--mqtt-write-password-file",
     "", 0, 4096, "", &Settings::mqtt_write_password_file,
     "file holding the controller's write-lock password"},
    {"mqtt.write_password_credential", "QUENTARD_MQTT_WRITE_PASSWORD_CREDENTIAL",
     "--mqtt-write-password-credential", "", 0, 255, "",
     &Settings::mqtt_write_password_credential,
     "systemd credential holding the controller's write-lock password", credential_name},
    // ---- [influx]
    {"influx.url", "QUENTARD_INFLUX_URL", "--influx-url", "", 0, 2048, "",
     &Settings::influx_url, "InfluxDB (or compatible) server URL, /write is added (empty: none)",
     influx_url},
    {"influx.database", "QUENTARD_INFLUX_DATABASE", "--influx-database", "quentar", 1, 255, "",
     &Settings::influx_database, "database (InfluxDB 2: the bucket mapped to it)"},
    {"influx.retention_policy", "QUENTARD_INFLUX_RETENTION_POLICY", "--influx-retention-policy",
     "", 0, 255, "", &Settings::influx_retention_policy,
     "retention policy (empty: the database's default)"},
    {"influx.username", "QUENTARD_INFLUX_USERNAME", "--influx-username", "", 0, 255, "",
     &Settings::influx_username, "user name for basic authentication (empty: a token, if any)"},
    {"influx.password_file", "QUENTARD_INFLUX_PASSWORD_FILE", "--influx-password-file", "", 0,
     4096, "", &Settings::influx_password_file, "file holding the password or token"},
    {"influx.password_credential", "QUENTARD_INFLUX_PASSWORD_CREDENTIAL",
     "--influx-password-credential", "", 0, 255, "", &Settings::influx_password_credential,
     "systemd credential holding the password or token"},
    {"influx.ca_file", "QUENTARD_INFLUX_CA_FILE", "--influx-ca-file", "", 0, 4096, "",
     &Settings::influx_ca_file, "CA certificate file the https server is checked against"},
    {"influx.batch", "QUENTARD_INFLUX_BATCH", "--influx-batch", "1000", 1, 100000, "",
     &Settings::influx_batch, "points per request at most"},
    {"influx.backlog", "QUENTARD_INFLUX_BACKLOG", "--influx-backlog", "86400", 1, 31622400, "",
     &Settings::influx_backlog_s, "seconds of sweeps kept while the server is away"},
    {"influx.retry_min", "QUENTARD_INFLUX_RETRY_MIN", "--influx-retry-min", "1", 0.05, 3600, "",
     &Settings::influx_retry_min_s, "first pause after a failed write, seconds"},
    {"influx.retry_max", "QUENTARD_INFLUX_RETRY_MAX", "--influx-retry-max", "60", 0.05, 3600, "",
     &Settings::influx_retry_max_s, "longest pause between tries, seconds"},
    {"influx.timeout", "QUENTARD_INFLUX_TIMEOUT", "--influx-timeout", "10", 0.5, 300, "",
     &Settings::influx_timeout_s, "seconds one request may take"},
    // ---- [history]
    {"history.enabled", "QUENTARD_HISTORY_ENABLED", "--history-enabled", "true", 0, 0, "",
     &Settings::history_enabled, "keep every sweep, its roll-ups and the days in a SQLite file"},
    {"history.path", "QUENTARD_HISTORY_PATH", "--history-path", "", 0, 4096, "",
     &Settings::history_path,
     "the history's file (default: $STATE_DIRECTORY/history.db under systemd, else "
     "~/.local/state/quentar/NAME/history.db)"},
    {"history.keep_raw", "QUENTARD_HISTORY_KEEP_RAW", "--history-keep-raw", "2", 0.01, 3650, "",
     &Settings::history_keep_raw_days, "days to keep every sweep's values"},
    {"history.keep_minutes", "QUENTARD_HISTORY_KEEP_MINUTES", "--history-keep-minutes", "90", 0.01,
     36500, "", &Settings::history_keep_minutes_days, "days to keep the one-minute roll-up"},
    {"history.keep_quarters", "QUENTARD_HISTORY_KEEP_QUARTERS", "--history-keep-quarters", "3650",
     0.01, 36500, "", &Settings::history_keep_quarters_days,
     "days to keep the fifteen-minute roll-up"},
    {"history.max_bytes", "QUENTARD_HISTORY_MAX_BYTES", "--history-max-bytes", "0", 0, 1e13, "",
     &Settings::history_max_bytes,
     "cap on the file's size in bytes, the oldest sweeps going first (0: no cap)"},
    {"history.commit_every", "QUENTARD_HISTORY_COMMIT_EVERY", "--history-commit-every", "0", 0,
     3600, "", &Settings::history_commit_every_s,
     "seconds of sweeps written in one transaction (0: each sweep on disk before the next; more "
     "costs far less CPU, and a kill or power cut loses up to that many seconds)"},
};
// clang-format on

constexpr std::size_t kMaxFileBytes = 1 << 20;

// Strips blanks, tabs and line ends from both ends and returns a copy, so the result does not
// depend on the life of the text viewed.
std::string trim(std::string_view s)
{
    const auto a = s.find_first_not_of(" \t\r\n");
    // Text of blanks alone ends here. After this at least one other character exists, so
    // find_last_not_of below cannot return npos.
    if (a == std::string_view::npos)
        return {};
    return std::string(s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1));
}

// Splits at commas and trims the items, keeping empty ones: "a,,b" gives three items and "a,"
// gives two, and list_problem later refuses the empty one instead of it vanishing unseen. Blank
// text gives an empty list, which is how an empty default or variable means "none".
std::vector<std::string> split_list(std::string_view text)
{
    std::vector<std::string> out;
    if (trim(text).empty())
        return out;
    std::size_t start = 0;
    // The bound includes text.size() so that a trailing comma still yields its empty last item.
    // For "status,settings" (15 characters) the first round finds the comma at 6 and sets start to
    // 7; the second finds none, takes 15 as the end and sets start to 16, which stops the loop.
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        out.push_back(trim(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return out;
}

// An empty choices string puts no limit on the word. Otherwise the word must equal one of the
// comma-separated entries exactly, upper and lower case included: "Info" is not "info".
bool in_choices(const char *choices, const std::string &word)
{
    if (*choices == '\0')
        return true;
    const std::vector<std::string> allowed = split_list(choices);
    return std::find(allowed.begin(), allowed.end(), word) != allowed.end();
}

std::string format_number(double v)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// A value on its way into Settings, from whichever source it came.
using Value = std::variant<std::string, long long, double, bool, std::vector<std::string>>;

// Accepts a whole decimal number with blanks around it and nothing else. "502 " gives 502; "502x"
// and "0x10" are refused because strtoll stops at the x.
std::optional<long long> parse_integer(const std::string &text)
{
    const std::string s = trim(text);
    if (s.empty())
        return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise look like a failure of this one.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return std::nullopt;
    return v;
}

// Works like parse_integer, for fractions too: the text must be used up entirely and fit a double.
std::optional<double> parse_number(const std::string &text)
{
    const std::string s = trim(text);
    if (s.empty())
        return std::nullopt;
    errno = 0;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // strtod also reads words such as "inf" and "nan" without an error, so the result itself has
    // to be tested for being finite.
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// These spellings are for environment variables, flags and defaults, in lower case only. The
// configuration file does not come through here: from_toml wants a real TOML boolean.
std::optional<bool> parse_bool(const std::string &text)
{
    const std::string s = trim(text);
    if (s == "true" || s == "1" || s == "yes" || s == "on")
        return true;
    if (s == "false" || s == "0" || s == "no" || s == "off")
        return false;
    return std::nullopt;
}

// Text (environment, flag, default) to the row's type; nullopt names the type wanted.
std::optional<Value> from_text(const KeyRow &row, const std::string &text, std::string &wanted)
{
    struct Visitor {
        const std::string &text;
        std::string &wanted;
        // Strings are taken as they stand, without trimming, and cannot fail here; length and
        // content are left to string_problem.
        std::optional<Value> operator()(std::string Settings::*) const { return Value(text); }
        std::optional<Value> operator()(int Settings::*) const
        {
            // The Value holds a long long though the member is an int. A number such as 5000000000
            // thus survives parsing and is reported as out of range, not as something that is no
            // integer.
            wanted = "an integer";
            const auto v = parse_integer(text);
            return v ? std::optional<Value>(*v) : std::nullopt;
        }
        std::optional<Value> operator()(double Settings::*) const
        {
            wanted = "a number";
            const auto v = parse_number(text);
            return v ? std::optional<Value>(*v) : std::nullopt;
        }
        std::optional<Value> operator()(bool Settings::*) const
        {
            wanted = "true or false";
            const auto v = parse_bool(text);
            return v ? std::optional<Value>(*v) : std::nullopt;
        }
        std::optional<Value> operator()(std::vector<std::string> Settings::*) const
        {
            // Splitting cannot fail, so wanted stays empty. Bad items come to light in
            // list_problem.
            return Value(split_list(text));
        }
    };
    return std::visit(Visitor{text, wanted}, row.target);
}

// A TOML node to the row's type; nullopt names the type wanted.
std::optional<Value> from_toml(const KeyRow &row, const toml::node &node, std::string &wanted)
{
    struct Visitor {
        const toml::node &node;
        std::string &wanted;
        std::optional<Value> operator()(std::string Settings::*) const
        {
            wanted = "a string";
            const auto v = node.value_exact<std::string>();
            return v ? std::optional<Value>(*v) : std::nullopt;
        }
        std::optional<Value> operator()(int Settings::*) const
        {
            wanted = "an integer";
            const auto v = node.value_exact<int64_t>();
            // int64_t may be long, a type the variant does not hold. The cast names the long long
            // alternative that store will ask for.
            return v ? std::optional<Value>(static_cast<long long>(*v)) : std::nullopt;
        }
        std::optional<Value> operator()(double Settings::*) const
        {
            wanted = "a number";
            // Lets interval = 10 stand for 10.0. TOML tells integers from floats, and the exact
            // float lookup below would turn the integer away.
            if (const auto i = node.value_exact<int64_t>())
                return Value(static_cast<double>(*i));
            const auto v = node.value_exact<double>();
            // TOML has literals for inf and nan, so being a float is not enough. This gives the
            // file the same rule as parse_number.
            if (!v || !std::isfinite(*v))
                return std::nullopt;
            return Value(*v);
        }
        std::optional<Value> operator()(bool Settings::*) const
        {
            wanted = "true or false";
            const auto v = node.value_exact<bool>();
            return v ? std::optional<Value>(*v) : std::nullopt;
        }
        std::optional<Value> operator()(std::vector<std::string> Settings::*) const
        {
            wanted = "an array of strings";
            const toml::array *array = node.as_array();
            // A single string is not taken for a list of one: the key must be given as an array,
            // even for one item.
            if (array == nullptr)
                return std::nullopt;
            std::vector<std::string> out;
            for (const toml::node &item : *array) {
                const auto s = item.value_exact<std::string>();
                // One item of another type rejects the whole array, so a list is never stored in
                // part.
                if (!s)
                    return std::nullopt;
                out.push_back(*s);
            }
            return Value(std::move(out));
        }
    };
    return std::visit(Visitor{node, wanted}, row.target);
}

// Both limits are inclusive. For http.port, 70000 gives "70000 is outside 0-65535". The caller
// formats the shown text, so that an integer appears with all its digits instead of rounded by
// format_number.
std::string range_problem(const KeyRow &row, double v, const std::string &shown)
{
    if (v >= row.min && v <= row.max)
        return {};
    return shown + " is outside " + format_number(row.min) + "-" + format_number(row.max);
}

// Applies the row's limits to a string: min and max are its length in bytes. The order matters,
// because the row's own check runs last and may count on a bounded string without NUL or line
// breaks.
std::string string_problem(const KeyRow &row, const std::string &s)
{
    // An empty string passes even where min is above 0. The default of controller.host needs this:
    // it is empty with a minimum of 1, and finish reports it later if no source has filled it.
    if (s.size() > row.max || (s.size() < row.min && !s.empty()))
        return "length must be " + format_number(row.min) + "-" + format_number(row.max);
    // The length 3 is given because the literal begins with a NUL and would otherwise count as
    // empty. A NUL must be stopped before the row's check: numeric_address hands over c_str(), and
    // inet_pton would read just the part in front of it.
    if (s.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
        return "control characters are not allowed";
    if (!s.empty() && !in_choices(row.choices, s))
        return "'" + s + "' is not one of " + row.choices;
    // Not shown back: a wrong value may hold what should have been secret.
    if (row.check != nullptr && *row.check(s) != '\0')
        return row.check(s);
    return {};
}

// For a list, max counts the items and min is not consulted, so an empty list is good. The choices
// and the row's check apply to items one by one. Duplicates are neither refused nor removed, and
// they count towards max: poll.blocks takes three entries at most.
std::string list_problem(const KeyRow &row, const std::vector<std::string> &list)
{
    if (list.size() > row.max)
        return "at most " + format_number(row.max) + " items";
    for (const std::string &item : list) {
        // Here the gaps kept by split_list are refused, such as the middle of "a,,b". An item may
        // have up to 64 bytes whatever the row says.
        if (item.empty() || item.size() > 64)
            return "an item is empty or too long";
        if (!in_choices(row.choices, item))
            return "'" + item + "' is not one of " + row.choices;
        if (row.check != nullptr && *row.check(item) != '\0')
            return "'" + item + "' " + row.check(item);
    }
    return {};
}

// Range and choices; an empty result means the value is good.
std::string check_value(const KeyRow &row, const Value &value)
{
    if (const auto *i = std::get_if<long long>(&value))
        return range_problem(row, static_cast<double>(*i), std::to_string(*i));
    if (const auto *d = std::get_if<double>(&value))
        return range_problem(row, *d, format_number(*d));
    if (const auto *s = std::get_if<std::string>(&value))
        return string_problem(row, *s);
    if (const auto *list = std::get_if<std::vector<std::string>>(&value))
        return list_problem(row, *list);
    return {};
}

// Where each key got its value (file:line, variable or flag), for messages
// of checks that look at several keys.
using Origins = std::map<std::string_view, std::string>;

// Writes a value that has been converted for this same row and has passed check_value. std::get
// throws if the Value holds another type than the member wants, so a Value must not be carried
// from one row to another.
void store(Settings &settings, const KeyRow &row, Value value)
{
    struct Visitor {
        Settings &s;
        Value &v;
        void operator()(std::string Settings::*m) const { s.*m = std::get<std::string>(v); }
        // The narrowing to int relies on the range check made before. A row whose target is an int
        // therefore needs limits that fit an int.
        void operator()(int Settings::*m) const { s.*m = static_cast<int>(std::get<long long>(v)); }
        void operator()(double Settings::*m) const { s.*m = std::get<double>(v); }
        void operator()(bool Settings::*m) const { s.*m = std::get<bool>(v); }
        void operator()(std::vector<std::string> Settings::*m) const
        {
            s.*m = std::move(std::get<std::vector<std::string>>(v));
        }
    };
    std::visit(Visitor{settings, value}, row.target);
}

// Finds a row by its dotted path, such as "http.port", or returns nullptr. The pointer goes into
// kKeys, which is const, so it stays valid.
const KeyRow *find_row(std::string_view path)
{
    for (const KeyRow &row : kKeys)
        if (path == row.path)
            return &row;
    return nullptr;
}

// Parses and checks `text` for `row`, storing it; `where` starts the message.
std::optional<ConfigError> apply_text(Settings &settings, Origins &origins, const KeyRow &row,
                                      const std::string &text, const std::string &where)
{
    std::string wanted;
    std::optional<Value> value = from_text(row, text, wanted);
    if (!value)
        return ConfigError{where + ": " + row.path + " must be " + wanted};
    const std::string problem = check_value(row, *value);
    if (!problem.empty())
        return ConfigError{where + ": " + row.path + ": " + problem};
    store(settings, row, std::move(*value));
    // Overwrites the origin of an earlier source, so that it names the place the value now in
    // force came from.
    origins[row.path] = where;
    return std::nullopt;
}

// Has to run before the other sources, since it writes all rows. The defaults go through the same
// parsing and checks as given values, so a fallback that breaks its own row's limits makes loading
// fail with "default: ..." whatever the user has configured.
std::optional<ConfigError> apply_defaults(Settings &settings, Origins &origins)
{
    for (const KeyRow &row : kKeys)
        if (auto error = apply_text(settings, origins, row, row.fallback, "default"))
            return error;
    return std::nullopt;
}

// Gives "FILE:LINE" from the position the TOML parser recorded for the node.
std::string line_of(const std::string &file, const toml::node &node)
{
    return file + ":" + std::to_string(node.source().begin.line);
}

// Applies the keys of one table, "poll" and "interval" becoming "poll.interval". An unknown key is
// an error, so a misspelt one does not silently leave the default in force. A table where a value
// belongs, such as [http.port], finds its row but fails in from_toml as not being an integer.
std::optional<ConfigError> apply_section(Settings &settings, Origins &origins,
                                         const std::string &file, std::string_view section,
                                         const toml::table &table)
{
    for (const auto &[key, node] : table) {
        const std::string path = std::string(section) + "." + std::string(key.str());
        const KeyRow *row = find_row(path);
        if (row == nullptr)
            return ConfigError{line_of(file, node) + ": unknown key '" + path + "'"};
        std::string where = line_of(file, node);
        std::string wanted;
        std::optional<Value> value = from_toml(*row, node, wanted);
        if (!value)
            return ConfigError{where.append(": ").append(path).append(" must be ").append(wanted)};
        const std::string problem = check_value(*row, *value);
        if (!problem.empty())
            return ConfigError{where.append(": ").append(path).append(": ").append(problem)};
        store(settings, *row, std::move(*value));
        // Uses the row's path and not the local one: Origins keeps a view, and the local string
        // ends with this round of the loop.
        origins[row->path] = where;
    }
    return std::nullopt;
}

// Takes the sections from the rows themselves, comparing the part before the dot ("mqtt" of
// "mqtt.host"). A new section therefore needs rows in kKeys and no second list.
bool is_section(std::string_view name)
{
    for (const KeyRow &row : kKeys) {
        const std::string_view path = row.path;
        if (path.substr(0, path.find('.')) == name)
            return true;
    }
    return false;
}

// Reads the whole file without blocking on a FIFO or a device.
std::optional<ConfigError> read_file(const std::string &file, std::string &content)
{
    // With O_NONBLOCK, opening a FIFO that has no writer returns at once instead of waiting, and
    // O_NOCTTY keeps a terminal from becoming the controlling one. Whatever was opened is then
    // judged below.
    const int fd = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return ConfigError{file + ": cannot open: " + std::strerror(errno)};
    struct stat st {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file that is
    // read even if the path is replaced meanwhile. The size limit comes before the resize, which
    // allocates that many bytes.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxFileBytes) {
        close(fd);
        return ConfigError{file + ": not a regular file of at most 1 MiB"};
    }
    content.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // read may deliver fewer bytes than asked for, so it goes on from where the last call ended.
    while (done < content.size()) {
        const ssize_t n = read(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    close(fd);
    // A file that shrank after fstat yields less than its announced size. Cutting the content to
    // done keeps the unfilled tail of NUL bytes away from the parser.
    content.resize(done);
    return std::nullopt;
}

// The index of the last character of the string that starts at `i` (basic
// or literal, on one line or several), counting the line ends it holds.
std::size_t string_end(std::string_view text, std::size_t i, std::size_t &line)
{
    const char quote = text[i];
    // Three equal quotes in a row open a multi-line string. An empty string such as "" followed by
    // another character has just two, so it stays at width 1, and its closing quote is found at
    // once.
    const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
    const std::size_t width = multi ? 3 : 1;
    std::size_t j = i + width;
    while (j < text.size() && text.compare(j, width, std::string(width, quote)) != 0) {
        if (text[j] == '\n')
            ++line;
        // Only basic strings know escapes. In a literal string a backslash is an ordinary
        // character, so 'C:\' ends at its second quote, while "a\"b" has to step over the escaped
        // one.
        if (quote == '"' && text[j] == '\\')
            ++j;  // an escaped character
        ++j;
    }
    // Points at the last closing quote, so that the caller's ++i goes on just behind it. If the
    // string is not closed, the result lies at or past the end of the text, which ends the
    // caller's loop.
    return j + width - 1;
}

// The deepest nesting the file asks for, found without parsing it: the
// parser recurses once per level of tables, arrays and dotted keys, and a
// file of 1 MiB could ask for hundreds of thousands. Counts the brackets
// and braces open and the dots of the key (or header) being read; strings
// and comments are skipped. `line` is where the limit was first passed.
std::size_t nesting(std::string_view text, std::size_t limit, std::size_t &line)
{
    std::size_t open = 0;
    std::size_t dots = 0;
    std::size_t deepest = 0;
    line = 1;
    // Stops as soon as the limit is passed, which keeps line at that place. The result is thus
    // exact up to the limit and otherwise says no more than that the limit was passed.
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        switch (text[i]) {
        case '"':
        case '\'':
            i = string_end(text, i, line);
            break;
        case '#':
            // Goes to the character before the line end, so that the next round meets the '\n'
            // itself and counts the line. The minimum covers a comment that ends the file without
            // one.
            i = std::min(text.find('\n', i), text.size()) - 1;
            break;
        case '\n':
            ++line;
            dots = 0;
            break;
        case '[':
        case '{':
            ++open;
            dots = 0;
            break;
        case ']':
        case '}':
            // A closing bracket too many must not take the unsigned count below zero, where it
            // would wrap to a huge depth. The parser is left to report the stray bracket.
            open -= open > 0 ? 1 : 0;
            dots = 0;
            break;
        case '=':
        case ',':
            dots = 0;
            break;
        case '.':
            ++dots;
            break;
        default:
            break;
        }
        // The 1 stands for the key or value itself. In "[a.b]" the bracket counts 1 and the dot 1,
        // giving 3; "http.port = 80" gives 2, as the '=' clears the dots before the value starts.
        deepest = std::max(deepest, open + dots + 1);
    }
    return deepest;
}

// Takes the file through reading, the nesting test, parsing and then its sections. An error may
// leave some keys already stored, which does no harm because load_settings then returns the error
// in place of the settings.
std::optional<ConfigError> apply_file(Settings &settings, Origins &origins, const std::string &file)
{
    std::string content;
    if (auto error = read_file(file, content))
        return error;
    // The service's own keys go three levels deep; anything far deeper is
    // not a configuration of it, and would overflow the parser's stack.
    constexpr std::size_t kMaxNesting = 32;
    // Must come before toml::parse, since a stack overflow cannot be caught as the parse_error
    // below can.
    if (std::size_t line = 0; nesting(content, kMaxNesting, line) > kMaxNesting)
        return ConfigError{file + ":" + std::to_string(line) + ": nested deeper than " +
                           std::to_string(kMaxNesting) + " levels (tables, arrays or dotted keys)"};
    toml::table root;
    try {
        root = toml::parse(content, file);
    } catch (const toml::parse_error &e) {
        return ConfigError{file + ":" + std::to_string(e.source().begin.line) + ": " +
                           std::string(e.description())};
    }
    for (const auto &[key, node] : root) {
        // Nothing but known tables may stand at the top level. A plain key there, or an array of
        // tables such as [[mqtt]], gives nullptr and is reported as an unknown key, a table with a
        // foreign name as an unknown section.
        const toml::table *section = node.as_table();
        if (section == nullptr || !is_section(key.str()))
            return ConfigError{line_of(file, node) + ": unknown " +
                               (section ? "section '[" : "key '") + std::string(key.str()) +
                               (section ? "]'" : "'")};
        if (auto error = apply_section(settings, origins, file, key.str(), *section))
            return error;
    }
    // Set only once the whole file has been applied. finish takes a non-empty config_file as the
    // sign that a file was used and derives the instance name from it.
    settings.config_file = file;
    return std::nullopt;
}

// Takes entries of the form NAME=VALUE and passes over those without the prefix, as the
// environment holds many foreign ones. A variable with the prefix that matches no row is an error,
// which brings a typing mistake to light.
std::optional<ConfigError> apply_env(Settings &settings, Origins &origins,
                                     const std::vector<std::string> &env)
{
    constexpr std::string_view kPrefix = "QUENTARD_";
    for (const std::string &entry : env) {
        // The first '=' divides the entry, so a value may contain more of them. Without any, eq is
        // npos, the name is the whole entry, and the test below skips it.
        const std::size_t eq = entry.find('=');
        const std::string name = entry.substr(0, eq);
        if (name.compare(0, kPrefix.size(), kPrefix) != 0 || eq == std::string::npos)
            continue;
        const auto row = std::find_if(kKeys.begin(), kKeys.end(),
                                      [&](const KeyRow &r) { return name == r.env; });
        if (row == kKeys.end())
            return ConfigError{name + ": unknown variable"};
        if (auto error = apply_text(settings, origins, *row, entry.substr(eq + 1), name))
            return error;
    }
    return std::nullopt;
}

// The flag is compared with its leading dashes, as the rows hold it. Flags are applied in the
// order given, so when one is repeated the last value stays.
std::optional<ConfigError> apply_flags(Settings &settings, Origins &origins,
                                       const FlagValues &flags)
{
    for (const auto &given : flags) {
        const std::string &flag = given.first;
        const std::string &text = given.second;
        const auto row = std::find_if(kKeys.begin(), kKeys.end(),
                                      [&](const KeyRow &r) { return flag == r.flag; });
        if (row == kKeys.end())
            return ConfigError{flag + ": unknown option"};
        if (auto error = apply_text(settings, origins, *row, text, flag))
            return error;
    }
    return std::nullopt;
}

// "FILE:LINE: ", "VARIABLE: " or "--flag: ": where the key got its value.
std::string at(const Origins &origins, std::string_view path)
{
    const auto found = origins.find(path);
    return found == origins.end() || found->second == "default" ? "" : found->second + ": ";
}

// Two keys of which at most one may be given; the message names the later.
std::optional<ConfigError> one_of(const Origins &origins, const std::string &a_value, const char *a,
                                  const std::string &b_value, const char *b)
{
    if (a_value.empty() || b_value.empty())
        return std::nullopt;
    return ConfigError{at(origins, b) + a + " and " + b + ": give one of them"};
}

// Runs on the merged settings, so a pair split between the file and a flag is caught as well. It
// does not look at mqtt.host: contradictory keys are refused even while MQTT is switched off.
std::optional<ConfigError> check_mqtt(const Settings &s, const Origins &o)
{
    if (auto error = one_of(o, s.mqtt_password_file, "mqtt.password_file",
                            s.mqtt_password_credential, "mqtt.password_credential"))
        return error;
    if (auto error = one_of(o, s.mqtt_write_password_file, "mqtt.write_password_file",
                            s.mqtt_write_password_credential, "mqtt.write_password_credential"))
        return error;
    if (s.mqtt_commands && s.mqtt_write_password_file.empty() &&
        s.mqtt_write_password_credential.empty())
        return ConfigError{at(o, "mqtt.commands") +
                           "mqtt.commands needs mqtt.write_password_file or "
                           "mqtt.write_password_credential"};
    return std::nullopt;
}

// Checks that need several keys, or none in particular.
std::optional<ConfigError> finish(Settings &settings, const Origins &origins)
{
    if (settings.controller_host.empty())
        return ConfigError{"controller.host is required (file, QUENTARD_CONTROLLER_HOST or "
                           "--controller-host)"};
    // Equal values are allowed. Raising the minimum alone can fail: reconnect_min = 120 meets the
    // default maximum of 60, and the message then has no source in front, as the maximum came from
    // no file, variable or flag.
    if (settings.reconnect_max_s < settings.reconnect_min_s)
        return ConfigError{at(origins, "controller.reconnect_max") +
                           "controller.reconnect_max must not be below controller.reconnect_min"};
    if (settings.influx_retry_max_s < settings.influx_retry_min_s)
        return ConfigError{at(origins, "influx.retry_max") +
                           "influx.retry_max must not be below influx.retry_min"};
    if (auto error = one_of(origins, settings.influx_password_file, "influx.password_file",
                            settings.influx_password_credential, "influx.password_credential"))
        return error;
    if (settings.name.empty()) {
        // Not given: the file's name or the host, which must then do as a name.
        const bool from_file = !settings.config_file.empty();
        // stem drops the directory and the last extension: "/etc/quentar/roof.toml" gives "roof",
        // "roof.east.toml" gives "roof.east".
        settings.name = from_file ? std::filesystem::path(settings.config_file).stem().string()
                                  : settings.controller_host;
        // A given name was checked by its row, but a derived one has not been checked yet. A file
        // called "my roof.toml" fails on the blank, and a host name may be longer than the 64
        // characters allowed here.
        if (!plain_name(settings.name))
            return ConfigError{
                (from_file ? settings.config_file + ": " : at(origins, "controller.host")) +
                "controller.name: '" + settings.name + "' (from the " +
                (from_file ? "file's name" : "host") +
                ") must be 1-64 letters, digits, '-', '_' or '.': set "
                "controller.name"};
    }
    return check_mqtt(settings, origins);
}

}  // namespace

// Hands out the rows the loader itself works from, by reference and without a copy. The vector is
// built during static initialisation, so code that runs in another file's static initialisers must
// not count on it being filled.
const std::vector<KeyRow> &key_table() { return kKeys; }

// The order of the steps is the order of precedence, later ones overwriting earlier ones. With
// poll.interval 10 by default, 30 in the file, 5 in the environment and 2 as a flag, the result is
// 2. After an error the remaining steps are skipped, so the first one is reported. An empty file
// name means that no file is read.
std::variant<Settings, ConfigError>
load_settings(const std::string &file, const std::vector<std::string> &env, const FlagValues &flags)
{
    Settings settings;
    Origins origins;
    std::optional<ConfigError> error = apply_defaults(settings, origins);
    if (!error && !file.empty())
        error = apply_file(settings, origins, file);
    if (!error)
        error = apply_env(settings, origins, env);
    if (!error)
        error = apply_flags(settings, origins, flags);
    if (!error)
        error = finish(settings, origins);
    if (error)
        return *error;
    return settings;
}

}  // namespace qd

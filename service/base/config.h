// quentard's settings: one table of keys, each settable from the TOML file,
// an environment variable and a command-line flag (flags win over the
// environment, the environment over the file, the file over the defaults).
//
// To add a key: add a member to Settings and one row to the table in
// config.cpp (TOML path, variable, flag, default, range, member). Nothing
// else reads TOML, the environment or the flags.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace qd {

struct Settings {
    // [controller]
    std::string controller_host;  // dotted IPv4 or a host name, resolved at each connect
    int controller_port = 502;
    std::string name;               // instance label; empty: the file's stem or the host
    double reconnect_min_s = 1.0;   // first pause after a failure
    double reconnect_max_s = 60.0;  // the pause doubles up to this
    // [poll]
    double interval_s = 10.0;         // the status block and fields every interval
    int settings_every = 6;           // the settings block every N intervals
    std::vector<std::string> blocks;  // "identity", "status", "settings"
    std::vector<std::string> fields;  // field keys of the field model, polled every interval
    // [http]
    std::string listen_address = "127.0.0.1";
    int listen_port = 9792;  // 0: an ephemeral port (printed on stdout)
    int http_threads = 2;    // threads answering requests
    // [log]
    std::string log_level = "info";  // "error", "warning", "info", "debug"
    // [mqtt]: publishing and Home Assistant discovery; off while host is empty
    std::string mqtt_host;
    int mqtt_port = 1883;
    std::string mqtt_client_id;  // empty: "quentard-" and the name
    std::string mqtt_username;
    std::string mqtt_password_file;        // the broker password, first line of this file
    std::string mqtt_password_credential;  // or of $CREDENTIALS_DIRECTORY/this
    std::string mqtt_ca_file;              // set: TLS, the broker checked against this CA
    int mqtt_keepalive_s = 60;
    std::string mqtt_base_topic = "quentar";
    bool mqtt_discovery = true;
    std::string mqtt_discovery_prefix = "homeassistant";
    bool mqtt_commands = false;  // writes from MQTT; needs the write-lock password
    std::string mqtt_write_password_file;
    std::string mqtt_write_password_credential;
    // [influx]: each sweep as line protocol to a /write endpoint; off while url is empty
    std::string influx_url;  // http(s)://host[:port][/path]; /write is added
    std::string influx_database = "quentar";
    std::string influx_retention_policy;
    std::string influx_username;             // set: basic authentication with the password
    std::string influx_password_file;        // the password or token, first line of this file
    std::string influx_password_credential;  // or of $CREDENTIALS_DIRECTORY/this
    std::string influx_ca_file;              // the server's certificate checked against this CA
    int influx_batch = 1000;                 // points per request at most
    double influx_backlog_s = 86400;         // sweeps kept while the server is away, in seconds
    double influx_retry_min_s = 1;           // first pause after a failed write
    double influx_retry_max_s = 60;          // the pause doubles up to this
    double influx_timeout_s = 10;            // one request at most
    // [history]: the SQLite file of sweeps, roll-ups and days
    bool history_enabled = true;
    std::string history_path;  // empty: under $STATE_DIRECTORY, else ~/.local/state
    double history_keep_raw_days = 2;
    double history_keep_minutes_days = 90;
    double history_keep_quarters_days = 3650;
    double history_max_bytes = 0;       // 0: no cap
    double history_commit_every_s = 0;  // 0: each sweep synced before the next

    std::string config_file;  // the file read, if any
};

// Where a key's value goes, which also fixes its type.
using Target = std::variant<std::string Settings::*, int Settings::*, double Settings::*,
                            bool Settings::*, std::vector<std::string> Settings::*>;

struct KeyRow {
    const char *path;  // TOML: "section.key"
    const char *env;   // QUENTARD_SECTION_KEY
    const char *flag;  // --section-key
    const char
        *fallback;  // default, written as in the environment ("" none; lists comma-separated)
    double min;     // numbers: inclusive range; strings: length; lists: item count
    double max;
    const char *choices;  // strings and list items: allowed words, comma-separated ("" any)
    Target target;
    const char *help;
    // Strings and list items: a further check ("" when fine, else why not).
    const char *(*check)(const std::string &word) = nullptr;
};

const std::vector<KeyRow> &key_table();

struct ConfigError {
    std::string message;  // one line: where (file:line, variable or flag), the key, what is wrong
};

// Defaults, then `file` (if not empty), then the environment `env` (entries
// "NAME=value"), then the flags given as (flag, value) pairs.
using FlagValues = std::vector<std::pair<std::string, std::string>>;
std::variant<Settings, ConfigError> load_settings(const std::string &file,
                                                  const std::vector<std::string> &env,
                                                  const FlagValues &flags);

}  // namespace qd

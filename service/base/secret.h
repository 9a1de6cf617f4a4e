// The service's secrets (the MQTT broker password, the write-lock password,
// the InfluxDB password or token): the first line of a file, or of a systemd credential
// ($CREDENTIALS_DIRECTORY/NAME), read through the project's one secret-file
// reader. Never from the configuration itself or the command line.
#pragma once

#include <string>

#include "base/config.h"

namespace qd {

struct SecretSource {
    std::string file;        // a path, or empty
    std::string credential;  // a credential name, or empty
    const char *file_key;    // the setting that named them, for messages
    const char *credential_key;
};

// Reads the secret from the file, else from the credential; neither given
// leaves `secret` empty and succeeds. On failure the reason (naming the
// setting, never the secret or the path) is in `error`.
bool read_secret(const SecretSource &source, std::string &secret, std::string &error);

// The MQTT side's two secrets, as the service reads them at start: the
// broker password (if any), and with commands on the write-lock password,
// which must be what the controller takes (a decimal number in the signed
// 32-bit range). `password` and `write_password` may be null: then only
// checked, and wiped at once. With `credentials` false, secrets that come
// from systemd credentials are not looked at (a check outside the unit
// cannot see them).
bool read_mqtt_secrets(const Settings &settings, bool credentials, std::string *password,
                       std::string *write_password, std::string &error);

}  // namespace qd

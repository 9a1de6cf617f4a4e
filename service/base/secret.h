// The service's secrets (the MQTT broker password, the write-lock password,
// the InfluxDB password or token): the first line of a file, or of a systemd credential
// ($CREDENTIALS_DIRECTORY/NAME), read through the project's one secret-file
// reader. Never from the configuration itself or the command line.
#pragma once

#include <string>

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

}  // namespace qd

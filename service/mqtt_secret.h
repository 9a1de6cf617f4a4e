// The MQTT side's secrets (broker password, write-lock password): the first
// line of a file, or of a systemd credential ($CREDENTIALS_DIRECTORY/NAME).
// Never from the configuration itself or the command line.
#pragma once

#include <string>

namespace qd {

// Reads the secret from `file`, else from the credential `credential`;
// neither given leaves `secret` empty and succeeds. On failure the reason
// (naming the key, never the secret) is in `error`.
bool read_secret(const std::string &file, const std::string &credential, const char *what,
                 std::string &secret, std::string &error);

}  // namespace qd

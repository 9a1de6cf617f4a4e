/*
 * Fetches secrets from a file or a systemd credential and wipes the working copies on the way.
 * read_secret picks the source and from_file does the reading for both kinds; read_mqtt_secrets
 * calls read_secret for each MQTT secret and hands results over only once all checks have passed.
 */
#include "base/secret.h"

#include <cstdlib>

#include "base/log.h"
#include "common/secret_file.h"

namespace qd {

namespace {

constexpr std::size_t kMaxSecret = 256;

bool from_file(const std::string &path, const char *source, std::string &secret, std::string &error)
{
    char buf[kMaxSecret];
    const qsecret::FileResult r = qsecret::read_secret_file(path, source, buf, sizeof buf);
    if (!r.warning.empty())
        log_warning("%s", r.warning.c_str());
    if (r.ok)
        secret.assign(buf, r.size);
    else
        error = r.error;
    // Runs on failure as well, since a refused read may already have put bytes in the buffer.
    qsecret::wipe(buf, sizeof buf);
    return r.ok;
}

}  // namespace

bool read_secret(const SecretSource &source, std::string &secret, std::string &error)
{
    // Clearing a string only resets its length and leaves the old bytes in memory, so they are
    // overwritten first.
    if (!secret.empty())
        qsecret::wipe(secret.data(), secret.size());
    secret.clear();
    // The file wins when both are set; if it fails, the credential is not tried.
    if (!source.file.empty())
        return from_file(source.file, source.file_key, secret, error);
    if (source.credential.empty())
        return true;
    const char *dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir == nullptr || *dir == '\0') {
        error = std::string(source.credential_key) +
                ": no systemd credentials here (CREDENTIALS_DIRECTORY is not set)";
        return false;
    }
    return from_file(std::string(dir) + "/" + source.credential, source.credential_key, secret,
                     error);
}

bool read_mqtt_secrets(const Settings &settings, bool credentials, std::string *password,
                       std::string *write_password, std::string &error)
{
    std::string broker;
    std::string write;
    // Each return below goes through here. Swapping passes the secret on without another copy, so
    // the wipe then hits the caller's previous value, or the secret itself when the pointer is
    // null. On failure the caller's strings stay untouched.
    const auto done = [&](bool ok) {
        if (ok && password != nullptr)
            std::swap(*password, broker);
        if (ok && write_password != nullptr)
            std::swap(*write_password, write);
        qsecret::wipe(broker.data(), broker.size());
        qsecret::wipe(write.data(), write.size());
        return ok;
    };
    // An empty name makes read_secret succeed with nothing, where a real one would fail outside
    // the unit. The references below may bind to this string, so it must outlive them.
    const std::string no_credential;
    const std::string &broker_credential =
        credentials ? settings.mqtt_password_credential : no_credential;
    const std::string &write_credential =
        credentials ? settings.mqtt_write_password_credential : no_credential;
    if (!read_secret({settings.mqtt_password_file, broker_credential, "mqtt.password_file",
                      "mqtt.password_credential"},
                     broker, error))
        return done(false);
    if (!settings.mqtt_commands)
        return done(true);
    if (!read_secret({settings.mqtt_write_password_file, write_credential,
                      "mqtt.write_password_file", "mqtt.write_password_credential"},
                     write, error))
        return done(false);
    // Tests the effective credential name, so one skipped by the caller is not reported as a bad
    // number.
    const bool given = !settings.mqtt_write_password_file.empty() || !write_credential.empty();
    if (given && !qsecret::decimal_int32(write.c_str())) {
        error = std::string("the write-lock password from ") +
                (settings.mqtt_write_password_file.empty() ? "mqtt.write_password_credential"
                                                           : "mqtt.write_password_file") +
                " is " + qsecret::kNotAPassword;
        return done(false);
    }
    return done(true);
}

}  // namespace qd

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
    qsecret::wipe(buf, sizeof buf);
    return r.ok;
}

}  // namespace

bool read_secret(const SecretSource &source, std::string &secret, std::string &error)
{
    if (!secret.empty())
        qsecret::wipe(secret.data(), secret.size());
    secret.clear();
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

}  // namespace qd

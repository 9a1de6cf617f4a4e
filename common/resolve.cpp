/*
 * Turns a host into IPv4 text by trying strict dotted decimal, then looser numeric forms, and last
 * a resolver lookup.
 */
#include "common/resolve.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace qcommon {

Resolved resolve_ipv4(const std::string &host)
{
    Resolved r;
    in_addr addr{};
    if (inet_pton(AF_INET, host.c_str(), &addr) == 1) {
        r.status = Resolve::ok;
        r.address = host;
        return r;
    }
    if (inet_aton(host.c_str(), &addr) != 0) {
        r.status = Resolve::short_form;
        return r;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        r.reason = rc == 0 ? "no IPv4 address" : gai_strerror(rc);
        if (found != nullptr)
            freeaddrinfo(found);
        return r;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto *in = reinterpret_cast<const sockaddr_in *>(found->ai_addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // Freed only after inet_ntop() has written the text, since `in` points into this list.
    freeaddrinfo(found);
    r.status = Resolve::ok;
    r.address = text;
    return r;
}

}  // namespace qcommon

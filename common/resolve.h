// A controller's address as the library takes it: dotted-decimal IPv4 text.
// The tool and the service accept host names too and resolve them here, to
// the first IPv4 address the resolver gives.
#pragma once

#include <string>

namespace qcommon {

enum class Resolve {
    ok,          // `address` holds dotted-decimal text
    short_form,  // "127.1", "010.0.0.1", "0x7f000001": numeric but not dotted decimal
    failed,      // the resolver found no IPv4 address; `reason` says why
};

struct Resolved {
    Resolve status = Resolve::failed;
    std::string address;
    std::string reason;  // when failed: the resolver's text, or "no IPv4 address"
};

// Short, octal and hexadecimal forms would resolve to surprising addresses:
// only the dotted-decimal form counts as a number, and such a text is never
// handed to the resolver as a name.
Resolved resolve_ipv4(const std::string &host);

}  // namespace qcommon

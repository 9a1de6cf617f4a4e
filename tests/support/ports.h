// Ports for servers that a test starts by number (a broker, Prometheus, a
// simulator restarted on the port it had).
#pragma once

namespace qtest {

// A loopback port below the kernel's ephemeral range, picked at random and
// checked free by a bind (then released). Ports a kernel hands out for
// port 0 or for outgoing connections come from the ephemeral range, so
// another test's server or client cannot take this one before the server
// binds it; two tests picking the same one at once is left to the caller's
// retry on "address in use". -1 when no free port was found.
int unclaimed_port();

}  // namespace qtest

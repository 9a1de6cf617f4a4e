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

// Binds `port` on 127.0.0.1 with SO_REUSEADDR and does not listen: while
// the descriptor is open, a connection to the port is refused as when
// nothing is bound, a server that binds with SO_REUSEADDR too (the
// simulator program, mosquitto, InfluxDB) takes the port beside it, and
// unclaimed_port() never picks it. The descriptor, or -1.
int hold_port(int port);

// An unclaimed_port() held so (hold_port()) until the process ends: no
// test beside this one can pick it while its server is down or not yet
// started. -1 as above.
int held_port();

}  // namespace qtest

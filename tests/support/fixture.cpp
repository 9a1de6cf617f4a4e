#include "fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qtest {

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int refused_port()
{
    // The socket stays bound, never listening, until the process ends: a
    // connection to it is refused, and no other socket can take the port
    // meanwhile, neither a server of a test beside this one (port 0 hands
    // out the same range) nor a client's own end, which would connect to
    // itself.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (s >= 0)
            close(s);
        return -1;
    }
    return ntohs(addr.sin_port);
}

qsim::Options sim_options(int device_type)
{
    qsim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.device_type = device_type;
    options.lifetime = std::chrono::minutes(2);
    return options;
}

void Connected::SetUp()
{
    ASSERT_TRUE(sim.start());
    ASSERT_GT(ConnectToQuentar("127.0.0.1", sim.port()), 0) << GetLastQProgramError();
    sim.clear_events();
}

void Connected::TearDown() { DisconnectQuentar(); }

std::vector<qsim::Event> Connected::requests() const { return sim.requests(); }

}  // namespace qtest

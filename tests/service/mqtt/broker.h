// A real mosquitto broker for one test, on free loopback ports (others
// when its first start finds them taken): a plain listener and a TLS
// listener, both asking for a user name and password.
// The CA, the server certificate and the password file are made in the
// test's temporary folder with openssl and mosquitto_passwd.
#pragma once

#include <memory>
#include <string>

#include "child.h"

namespace mqtttest {

class Broker {
  public:
    explicit Broker(const TempDir &dir);
    ~Broker();

    // Starts it (again, on the same ports after stop()); false when it did
    // not report running in time.
    bool start();
    // Both keep the ports bound (not listening) until the next start(), so
    // that meanwhile a client is refused as by a dead broker and no other
    // test's server takes them.
    void stop();  // SIGTERM: a clean shutdown
    void kill();  // SIGKILL
    bool running() const;

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    const std::string &ca_file() const { return ca_file_; }
    const std::string &user() const { return user_; }
    const std::string &password() const { return password_; }
    // The account's password in a file of its own (mode 0600).
    const std::string &password_file() const { return password_file_; }
    std::string log() const;

    // False when the certificates or the password file could not be made.
    bool ready() const { return ready_; }

  private:
    bool pick_ports();
    bool make_certificates();
    bool make_password_file();
    void write_config();
    void hold_ports();
    void release_ports();

    const TempDir &dir_;
    int port_ = -1;
    int tls_port_ = -1;
    std::string user_ = "quentard";
    std::string password_ = "broker-Pass-7";
    std::string ca_file_;
    std::string password_file_;
    std::string config_;
    bool ready_ = false;
    bool started_ = false;  // it ran once: its ports are known to clients
    std::unique_ptr<Child> process_;
    std::vector<int> held_;  // sockets keeping the ports while it is down
    std::string past_log_;
};

}  // namespace mqtttest

// Debian's InfluxDB server (influxd 1.x) for one test: its configuration,
// data and log in the test's temporary folder, HTTP and RPC on loopback
// ports below the ephemeral range, authentication on with one admin
// account and a database made for the test. Queries go through libcurl.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "service_child.h"

namespace influxtest {

class Server {
  public:
    explicit Server(const svctest::TempDir &dir);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Starts it (again, on the same ports after stop()) and waits until it
    // answers; the first start also makes the account and the database.
    bool start();
    // SIGTERM and wait. Its ports stay bound (not listening) until the next
    // start(), so that meanwhile a client is refused as by a server gone.
    void stop();
    // From the next start on, write bodies larger than `bytes` are refused
    // (413).
    void limit_body(long bytes) { max_body_ = bytes; }

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    const std::string user = "admin";
    const std::string password = "influx-Pass-9";
    const std::string database = "solar";
    std::string log() const;

    // Runs InfluxQL `q` against the database; the answer's JSON (null when
    // none came).
    nlohmann::json query(const std::string &q) const;
    // Writes line-protocol `lines` as a client would; whether it was taken.
    bool write(const std::string &lines) const;
    // The first column after time of every row a query gives, as numbers.
    std::vector<double> column(const std::string &q) const;
    // Points the server has taken over HTTP since it started (its httpd
    // statistics' pointsWrittenOK).
    long long points_taken() const;

  private:
    void write_config();
    void hold_ports();
    void release_ports();

    int port_ = -1;
    int rpc_port_ = -1;
    std::string dir_;
    std::string config_;
    long max_body_ = 0;
    std::string log_file_;
    pid_t pid_ = -1;
    bool made_ = false;
    std::vector<int> held_;
};

}  // namespace influxtest

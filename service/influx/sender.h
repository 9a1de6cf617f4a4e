// POSTs line-protocol batches to a /write endpoint through libcurl.
//
// libcurl is loaded when the first Sender starts, not linked: a service
// without an [influx] section maps none of it nor the twenty libraries it
// brings (about 5.5 MB more resident). The GnuTLS flavour comes first
// (libcurl-gnutls.so.4: libmicrohttpd has mapped GnuTLS already), else the
// OpenSSL one (libcurl.so.4).
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace qd::influx {

struct Endpoint {
    std::string url;  // the server's base URL: http(s)://host[:port][/path]
    std::string database;
    std::string retention_policy;  // may be empty
    std::string username;          // set: HTTP basic authentication
    std::string secret;            // the password (with a user name) or the token (without)
    std::string ca_file;           // set: the server's certificate is checked against it
    double timeout_s = 10;
};

struct Outcome {
    enum class Kind {
        Written,  // the server took the batch
        Retry,    // not taken and worth sending again (server away, busy, not allowed yet)
        Refused,  // the server refuses these points for good (bad data)
        TooLarge  // the server refuses a body this large
    };
    Kind kind = Kind::Retry;
    long status = 0;     // the HTTP status, 0 when there was no answer
    std::string reason;  // one line for the log
};

class Sender {
  public:
    explicit Sender(Endpoint endpoint);
    ~Sender();
    Sender(const Sender &) = delete;
    Sender &operator=(const Sender &) = delete;

    // Loads libcurl and prepares the connection; false with the reason.
    bool start(std::string &error);
    // Sends `body` and waits for the answer (at most the timeout). A set
    // `cancel` ends a transfer under way (Outcome Retry).
    Outcome post(const std::string &body, const std::atomic<bool> &cancel);

  private:
    struct Curl;
    Endpoint endpoint_;
    std::string write_url_;
    std::unique_ptr<Curl> curl_;
};

}  // namespace qd::influx

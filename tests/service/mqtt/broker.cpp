/*
 * Prepares the files a mosquitto process needs and runs it as a child, judging its state by what
 * it logs. The constructor goes through ports, certificates, accounts and configuration, and a
 * failure on the way makes every later start() return false. Until a start has succeeded the ports
 * may still change, and the configuration is rewritten with them; after that they are fixed.
 * Between runs this object's own sockets occupy the ports, so each start gives them up first and
 * each shutdown takes them again.
 */
#include "broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ports.h"

namespace mqtttest {

namespace {

const std::string kOpenssl = QUENTAR_OPENSSL;

std::string user_name()
{
    const passwd *pw = getpwuid(geteuid());
    // getpwuid finds nothing for a user ID without an account entry, as can happen in a container.
    return pw != nullptr ? pw->pw_name : "root";
}

// The failure message reads argv[1], so a command needs at least one argument. The failure is not
// fatal, which lets the constructor use this and record the result in ready_.
bool make(const std::vector<std::string> &argv)
{
    std::string out;
    const int status = run(argv, &out);
    if (status != 0)
        ADD_FAILURE() << argv[0] << " " << argv[1] << " failed (" << status << "):\n" << out;
    return status == 0;
}

}  // namespace

// Only a reference to dir is kept, so the folder must outlive the broker; Bridged declares it
// first for that. The configuration comes last because it names the ports and the CA file set by
// the steps before.
Broker::Broker(const TempDir &dir) : dir_(dir)
{
    ready_ = pick_ports() && make_certificates() && make_password_file();
    if (ready_)
        write_config();
}

bool Broker::pick_ports()
{
    // Below the ephemeral range: no server bound to port 0 and no outgoing
    // connection of a test running beside this one can take them.
    port_ = qtest::unclaimed_port();
    tls_port_ = qtest::unclaimed_port();
    // Two separate picks can return the same port, which two listeners cannot share.
    for (int attempt = 0; attempt < 20 && tls_port_ == port_; ++attempt)
        tls_port_ = qtest::unclaimed_port();
    return port_ > 0 && tls_port_ > 0 && port_ != tls_port_;
}

Broker::~Broker()
{
    kill();
    // Must follow kill(), which may just have opened new holding sockets.
    release_ports();
}

void Broker::hold_ports()
{
    // A port that cannot be bound is passed over, so holding is best effort.
    for (const int port : {port_, tls_port_})
        if (const int fd = qtest::hold_port(port); fd >= 0)
            held_.push_back(fd);
}

void Broker::release_ports()
{
    for (const int fd : held_)
        close(fd);
    held_.clear();
}

bool Broker::make_certificates()
{
    // EC keys: made in milliseconds, unlike RSA.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    const std::string ca_key = dir_.file("ca.key");
    ca_file_ = dir_.file("ca.crt");
    std::vector<std::string> ca = {kOpenssl, "req", "-x509"};
    ca.insert(ca.end(), ec.begin(), ec.end());
    ca.insert(ca.end(),
              {"-keyout", ca_key, "-out", ca_file_, "-days", "2", "-subj", "/CN=quentar test CA"});
    std::vector<std::string> csr = {kOpenssl, "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", dir_.file("server.key"), "-out", dir_.file("server.csr"),
                           "-subj", "/CN=localhost"});
    const std::string ext = dir_.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                                     "basicConstraints=CA:FALSE\n"
                                                     "keyUsage=digitalSignature,keyEncipherment\n"
                                                     "extendedKeyUsage=serverAuth\n");
    // The order matters: signing needs the CA's key and certificate and the server's request, and
    // the first failure ends the chain.
    return make(ca) && make(csr) &&
           make({kOpenssl, "x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca_file_,
                 "-CAkey", ca_key, "-CAcreateserial", "-out", dir_.file("server.crt"), "-days", "2",
                 "-extfile", ext});
}

bool Broker::make_password_file()
{
    password_file_ = dir_.write("broker.password", password_ + "\n");
    // mosquitto_passwd -U hashes a plain "user:password" file in place, so
    // the password never appears on a command line.
    const std::string accounts = dir_.write("passwd", user_ + ":" + password_ + "\n");
    return make({QUENTAR_MOSQUITTO_PASSWD, "-U", accounts});
}

void Broker::write_config()
{
    std::string c;
    // Started as root, mosquitto would otherwise switch to an account of its own, which may not be
    // able to read the files in the test's folder.
    c += "user " + user_name() + "\n";
    c += "persistence false\n";
    // start() recognises success or failure from these log lines, so they must reach the child's
    // captured output.
    c += "log_dest stderr\n";
    c += "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    c += "connection_messages true\n";
    c += "allow_anonymous false\n";
    c += "password_file " + dir_.file("passwd") + "\n";
    c += "listener " + std::to_string(port_) + " 127.0.0.1\n";
    c += "listener " + std::to_string(tls_port_) + " 127.0.0.1\n";
    // mosquitto applies these three to the listener named last, so they must stay below the TLS
    // one; the plain listener comes before it and gets none.
    c += "cafile " + ca_file_ + "\n";
    c += "certfile " + dir_.file("server.crt") + "\n";
    c += "keyfile " + dir_.file("server.key") + "\n";
    config_ = dir_.write("mosquitto.conf", c);
}

bool Broker::start()
{
    if (!ready_)
        return false;
    release_ports();
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Replacing process_ drops its output, so it is saved first and log() covers every run and
        // attempt.
        if (process_)
            past_log_ += process_->output();
        process_ =
            std::make_unique<Child>(std::vector<std::string>{QUENTAR_MOSQUITTO, "-c", config_});
        // The first line that matches decides. No match in time ends the attempts, while a logged
        // error leads to another try: 20 of them with 100 ms pauses give a busy port about 2 s to
        // come free on a restart.
        const int at = process_->wait_for(
            [](const Line &l) {
                return l.text.find(" running") != std::string::npos ||
                       l.text.find("Error") != std::string::npos;
            },
            std::chrono::seconds(20));
        if (at < 0)
            break;
        const std::string text = process_->lines()[static_cast<std::size_t>(at)].text;
        if (text.find(" running") != std::string::npos) {
            started_ = true;
            return true;
        }
        process_->kill_now();
        // Another test beside this one picked the same port: before the first
        // start nobody knows these ports yet, so take others. A restart keeps
        // its ports (the clients know them) and waits for them to be free.
        if (!started_ && text.find("in use") != std::string::npos) {
            if (!pick_ports())
                break;
            write_config();
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    ADD_FAILURE() << "mosquitto did not start:\n" << log();
    return false;
}

void Broker::stop()
{
    if (!process_)
        return;
    process_->signal(SIGTERM);
    if (process_->wait(std::chrono::seconds(5)) < 0)
        process_->kill_now();
    // The ports can be bound only once the process has let go of them, so this comes after the
    // wait or the kill.
    hold_ports();
}

void Broker::kill()
{
    // The check makes a second call do nothing, such as the destructor's after a test's own kill()
    // or stop(), and so the ports are not held twice.
    if (process_ && !process_->exited()) {
        process_->kill_now();
        hold_ports();
    }
}

bool Broker::running() const { return process_ && !process_->exited(); }

std::string Broker::log() const { return past_log_ + (process_ ? process_->output() : ""); }

}  // namespace mqtttest

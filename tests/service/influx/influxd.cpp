/*
 * Runs an influxd child process and talks to it over HTTP with libcurl. The constructor only
 * chooses ports and file paths; start() writes the configuration, spawns the server, polls it
 * until it answers and, the first time, makes the account and database. stop() ends the process
 * but keeps the HTTP port bound until start() lets it go again. Requests go through post(), and
 * column() and points_taken() pick their numbers out of the JSON that query() returns.
 */
#include "influxd.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "ports.h"

namespace influxtest {

namespace {

using namespace std::chrono_literals;

// libcurl may deliver one answer in several pieces, so each is appended. Returning a count other
// than the one received would make libcurl abort the transfer.
std::size_t collect(char *data, std::size_t size, std::size_t count, void *user)
{
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
}

// POST `form` (already escaped) to `url`, or GET it when `form` is empty;
// the status and the body.
long post(const std::string &url, const std::string &form, std::string &body)
{
    CURL *h = curl_easy_init();
    if (h == nullptr)
        return 0;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Setting the fields is what turns the request into a POST. libcurl keeps the pointer without
    // copying, so form has to outlive the perform call below.
    if (!form.empty())
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Stays 0 when the transfer fails, which no caller takes for success, as they compare with 200
    // or 204.
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK)
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(h);
    return status;
}

std::string escape(const std::string &text)
{
    // The returned buffer belongs to libcurl and has to go back through curl_free; a null result
    // becomes an empty string.
    char *e = curl_easy_escape(nullptr, text.c_str(), static_cast<int>(text.size()));
    std::string out = e != nullptr ? e : "";
    curl_free(e);
    return out;
}

}  // namespace

Server::Server(const svctest::TempDir &dir) : dir_(dir.path())
{
    port_ = qtest::unclaimed_port();
    rpc_port_ = qtest::unclaimed_port();
    // HTTP and RPC listen on the same address and need different ports. After 20 tries the two may
    // still be equal, which start() checks.
    for (int attempt = 0; attempt < 20 && rpc_port_ == port_; ++attempt)
        rpc_port_ = qtest::unclaimed_port();
    log_file_ = dir_ + "/influxd.log";
    config_ = dir_ + "/influxdb.conf";
}

void Server::write_config()
{
    const std::string &d = dir_;
    std::ofstream c(config_, std::ios::trunc);
    c << "reporting-enabled = false\n"
      << "bind-address = \"127.0.0.1:" << rpc_port_ << "\"\n"
      << "[meta]\n  dir = \"" << d << "/meta\"\n"
      << "[data]\n  dir = \"" << d << "/data\"\n  wal-dir = \"" << d << "/wal\"\n"
      << "  query-log-enabled = false\n"
      << "[monitor]\n  store-enabled = false\n"
      << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
      << "  auth-enabled = true\n  log-enabled = false\n";
    // The file is rewritten on each start, so a limit set while the server runs applies after a
    // restart. At 0 the line is left out and the server's default holds.
    if (max_body_ > 0)
        c << "  max-body-size = " << max_body_ << "\n";
    c << "[continuous_queries]\n  enabled = false\n";
}

Server::~Server()
{
    if (pid_ > 0)
        qtest::stop(pid_, SIGKILL, 5s);
    release_ports();
}

bool Server::start()
{
    if (port_ <= 0 || rpc_port_ <= 0 || port_ == rpc_port_)
        return false;
    // Must come before the spawn: a port still held here could not be bound by the server.
    release_ports();
    write_config();
    // Appending keeps the output of earlier runs, so log() covers restarts too.
    const int log_fd = open(log_file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    qtest::SpawnOptions options;
    options.out_fd = log_fd;
    options.err_fd = log_fd;
    options.die_with_test = true;
    options.alarm_seconds = 120;
    pid_ = qtest::spawn({QUENTAR_INFLUXD, "-config", config_}, options).pid;
    close(log_fd);
    if (pid_ <= 0)
        return false;
    const bool up = svctest::eventually(
        [&] {
            std::string body;
            return post(url() + "/ping", "", body) == 204;
        },
        20s);
    // After a restart the account and database are still in the data folder, so answering the ping
    // is enough.
    if (!up || made_)
        return up;
    // With authentication on and no account yet, the first account may be
    // made without one.
    std::string body;
    const long made = post(url() + "/query",
                           "q=" + escape("CREATE USER " + user + " WITH PASSWORD '" + password +
                                         "' WITH ALL PRIVILEGES"),
                           body);
    // The order matters: query() logs in as the account that the request above has just made.
    made_ = made == 200 && !query("CREATE DATABASE " + database).is_null();
    return made_;
}

void Server::stop()
{
    // A repeated stop() returns here and does not try to hold the port a second time.
    if (pid_ <= 0)
        return;
    qtest::stop(pid_, SIGTERM, 20s);
    pid_ = -1;
    // Only possible once the process has ended and given up the port.
    hold_ports();
}

void Server::hold_ports()
{
    if (const int fd = qtest::hold_port(port_); fd >= 0)
        held_.push_back(fd);
}

void Server::release_ports()
{
    for (const int fd : held_)
        close(fd);
    held_.clear();
}

std::string Server::log() const
{
    std::ifstream in(log_file_);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

nlohmann::json Server::query(const std::string &q) const
{
    std::string body;
    const long status =
        post(url() + "/query?db=" + database + "&u=" + user + "&p=" + escape(password),
             "q=" + escape(q), body);
    if (status != 200)
        return nullptr;
    // With exceptions off, a malformed body gives a discarded value, which is neither null nor an
    // object; that is why callers test is_object().
    return nlohmann::json::parse(body, nullptr, false);
}

bool Server::write(const std::string &lines) const
{
    std::string body;
    return post(url() + "/write?db=" + database + "&u=" + user + "&p=" + escape(password), lines,
                body) == 204;
}

std::vector<double> Server::column(const std::string &q) const
{
    std::vector<double> values;
    const nlohmann::json j = query(q);
    if (!j.is_object())
        return values;
    // A query that matches nothing has no "series" key; the empty default then skips the loops.
    // Rows of [0, 1.5] and [10, null] give just 1.5, so the result can be shorter than the row
    // count.
    for (const auto &result : j.value("results", nlohmann::json::array()))
        for (const auto &series : result.value("series", nlohmann::json::array()))
            for (const auto &row : series.value("values", nlohmann::json::array()))
                if (row.size() > 1 && row[1].is_number())
                    values.push_back(row[1].get<double>());
    return values;
}

long long Server::points_taken() const
{
    const nlohmann::json j = query("SHOW STATS FOR 'httpd'");
    if (!j.is_object())
        return -1;
    for (const auto &result : j.value("results", nlohmann::json::array()))
        for (const auto &series : result.value("series", nlohmann::json::array())) {
            const auto &columns = series.value("columns", nlohmann::json::array());
            const auto &rows = series.value("values", nlohmann::json::array());
            // Names and values are parallel arrays: with columns ["a", "pointsWrittenOK"] and a
            // first row of [0, 42], the match at index 1 gives 42. Without such a column the
            // result is -1.
            for (std::size_t i = 0; i < columns.size() && !rows.empty(); ++i)
                if (columns[i] == "pointsWrittenOK")
                    return rows[0][i].get<long long>();
        }
    return -1;
}

}  // namespace influxtest

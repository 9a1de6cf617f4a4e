/*
 * Posts batches of text to an InfluxDB write URL through a libcurl loaded at run time, and sorts
 * each result by whether sending it again could help. The library is looked up once for the
 * process; start() then builds one handle with the options that stay the same, and post() adds the
 * body and the cancel flag for each request. post() uses that handle unchecked, so start() must
 * have returned true before it. The handle and the answer buffer are reused, so two posts on one
 * Sender must not overlap.
 */
#include "influx/sender.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/secret_file.h"

namespace qd::influx {

namespace {

// The few libcurl functions used, looked up once for the process.
struct Api {
    // True only once each function below was found and libcurl's global start succeeded; the
    // pointers may be called only then.
    bool ok = false;
    std::string error;
    CURLcode (*global_init)(long) = nullptr;
    CURL *(*easy_init)() = nullptr;
    void (*easy_cleanup)(CURL *) = nullptr;
    CURLcode (*easy_setopt)(CURL *, CURLoption, ...) = nullptr;
    CURLcode (*easy_perform)(CURL *) = nullptr;
    CURLcode (*easy_getinfo)(CURL *, CURLINFO, ...) = nullptr;
    const char *(*easy_strerror)(CURLcode) = nullptr;
    char *(*easy_escape)(CURL *, const char *, int) = nullptr;
    void (*free)(void *) = nullptr;
    curl_slist *(*slist_append)(curl_slist *, const char *) = nullptr;
    void (*slist_free_all)(curl_slist *) = nullptr;
};

// The cast takes its type from the field passed in, so a name paired with the wrong field still
// compiles and goes wrong only when called.
template <typename F> bool bind(void *library, const char *name, F &function)
{
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Threads that arrive during the first call wait for it to finish. A failure is kept as well:
// libcurl installed later is found only after a restart of the process.
const Api &api()
{
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        void *library = nullptr;
        // The first library that loads is used, even if it then proves to lack a function.
        for (const char *name : {"libcurl-gnutls.so.4", "libcurl.so.4"})
            if ((library = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr)
                break;
        if (library == nullptr) {
            a.error = "influx: libcurl is not installed (the package libcurl3-gnutls or libcurl4)";
            return;
        }
        // Kept loaded for the life of the process, as a linked library is.
        a.ok = bind(library, "curl_global_init", a.global_init) &&
               bind(library, "curl_easy_init", a.easy_init) &&
               bind(library, "curl_easy_cleanup", a.easy_cleanup) &&
               bind(library, "curl_easy_setopt", a.easy_setopt) &&
               bind(library, "curl_easy_perform", a.easy_perform) &&
               bind(library, "curl_easy_getinfo", a.easy_getinfo) &&
               bind(library, "curl_easy_strerror", a.easy_strerror) &&
               bind(library, "curl_easy_escape", a.easy_escape) &&
               bind(library, "curl_free", a.free) &&
               bind(library, "curl_slist_append", a.slist_append) &&
               bind(library, "curl_slist_free_all", a.slist_free_all);
        if (!a.ok)
            a.error = "influx: the libcurl found lacks a function this service uses";
        else if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            a.ok = false;
            a.error = "influx: libcurl could not start";
        }
    });
    return a;
}

constexpr std::size_t kMaxAnswer = 512;

// libcurl takes a return value other than the full count as a write error and ends the transfer,
// so the bytes beyond the bound are dropped but still reported as taken. With 500 bytes kept, a
// piece of 100 adds 12 and returns 100.
std::size_t keep_answer(char *data, std::size_t size, std::size_t count, void *user)
{
    auto *answer = static_cast<std::string *>(user);
    const std::size_t n = size * count;
    if (answer->size() < kMaxAnswer)
        answer->append(data, std::min(n, kMaxAnswer - answer->size()));
    return n;
}

// libcurl calls this during the transfer, on the thread that runs post(); a nonzero return aborts
// the request, so a stop need not wait for the full timeout.
int progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(user)->load() ? 1 : 0;
}

// The server's answer on one line: InfluxDB says {"error":"..."}.
std::string one_line(std::string text)
{
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

}  // namespace

// Owns what the handle points to, the header list and the answer buffer, so it must live as long
// as the handle. The handle is freed first, while its list still exists.
struct Sender::Curl {
    CURL *handle = nullptr;
    curl_slist *headers = nullptr;
    std::string authorization;  // the header with the token, wiped at the end
    std::string answer;
    ~Curl()
    {
        const Api &a = api();
        if (handle != nullptr)
            a.easy_cleanup(handle);
        if (headers != nullptr)
            a.slist_free_all(headers);
        if (!authorization.empty())
            qsecret::wipe(authorization.data(), authorization.size());
    }
};

Sender::Sender(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

Sender::~Sender()
{
    curl_.reset();
    if (!endpoint_.secret.empty())
        qsecret::wipe(endpoint_.secret.data(), endpoint_.secret.size());
}

bool Sender::start(std::string &error)
{
    const Api &a = api();
    if (!a.ok) {
        error = a.error;
        return false;
    }
    curl_ = std::make_unique<Curl>();
    CURL *h = curl_->handle = a.easy_init();
    if (h == nullptr) {
        error = "influx: libcurl could not make a handle";
        return false;
    }
    // Percent-encodes a value for the query: "a b&c" becomes "a%20b%26c", so a name can't add a
    // parameter of its own.
    auto escaped = [&](const std::string &text) {
        char *e = a.easy_escape(h, text.c_str(), static_cast<int>(text.size()));
        std::string out = e != nullptr ? e : "";
        a.free(e);
        return out;
    };
    std::string base = endpoint_.url;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    write_url_ = base + "/write?db=" + escaped(endpoint_.database);
    if (!endpoint_.retention_policy.empty())
        write_url_ += "&rp=" + escaped(endpoint_.retention_policy);

    a.easy_setopt(h, CURLOPT_URL, write_url_.c_str());
    a.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with
    // several threads.
    a.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    a.easy_setopt(h, CURLOPT_POST, 1L);
    // The whole request has the full time, connecting at most 5 seconds of it: a timeout of 10
    // gives 10000 and 5000 ms, one of 2 gives 2000 for both.
    a.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(endpoint_.timeout_s * 1000));
    a.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                  static_cast<long>(std::min(endpoint_.timeout_s, 5.0) * 1000));
    a.easy_setopt(h, CURLOPT_USERAGENT, "quentard/" QUENTARD_VERSION);
    a.easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_answer);
    a.easy_setopt(h, CURLOPT_WRITEDATA, &curl_->answer);
    // Despite its name this turns the progress callback on; without it libcurl would never look at
    // the cancel flag.
    a.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    a.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progress);
    if (!endpoint_.ca_file.empty())
        a.easy_setopt(h, CURLOPT_CAINFO, endpoint_.ca_file.c_str());
    // No "Expect: 100-continue" round trip before a large batch.
    curl_->headers = a.slist_append(curl_->headers, "Expect:");
    // Replaces the form type that libcurl sends with a POST by default.
    curl_->headers = a.slist_append(curl_->headers, "Content-Type: text/plain; charset=utf-8");
    // With a username the secret is its password; without one it is sent as a token; with neither,
    // the request carries no credentials.
    if (!endpoint_.username.empty()) {
        a.easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        a.easy_setopt(h, CURLOPT_USERNAME, endpoint_.username.c_str());
        a.easy_setopt(h, CURLOPT_PASSWORD, endpoint_.secret.c_str());
    } else if (!endpoint_.secret.empty()) {
        // libcurl copies the header text; the copy lives in the list.
        curl_->authorization = "Authorization: Token " + endpoint_.secret;
        curl_->headers = a.slist_append(curl_->headers, curl_->authorization.c_str());
    }
    if (curl_->headers == nullptr) {
        error = "influx: libcurl could not make the request's headers";
        return false;
    }
    // The list is not copied by libcurl, so it is freed only after the handle.
    a.easy_setopt(h, CURLOPT_HTTPHEADER, curl_->headers);
    return true;
}

Outcome Sender::post(const std::string &body, const std::atomic<bool> &cancel)
{
    const Api &a = api();
    CURL *h = curl_->handle;
    curl_->answer.clear();
    // libcurl keeps this pointer without copying, so the body must stay unchanged until the
    // transfer returns. The size is given apart, so a zero byte would not cut it short.
    a.easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    a.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    a.easy_setopt(h, CURLOPT_XFERINFODATA, &cancel);
    const CURLcode code = a.easy_perform(h);
    Outcome out;
    // No complete HTTP exchange took place: a refused connection, a timeout or a cancel ends here,
    // with the kind left at its default. An HTTP error such as 500 counts as a success for libcurl
    // and is sorted below.
    if (code != CURLE_OK) {
        out.reason = a.easy_strerror(code);
        return out;
    }
    a.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    const std::string answer = one_line(curl_->answer);
    out.reason = "HTTP " + std::to_string(out.status) + (answer.empty() ? "" : ": " + answer);
    // Redirects are not followed, so a 3xx is no success and falls through to the last case.
    if (out.status >= 200 && out.status < 300)
        out.kind = Outcome::Kind::Written;
    else if (out.status == 413)
        out.kind = Outcome::Kind::TooLarge;
    // A bad point (400: InfluxDB has written the good ones of the batch) or
    // a field of the wrong type (422) stays bad however often it is sent.
    else if (out.status == 400 || out.status == 422)
        out.kind = Outcome::Kind::Refused;
    // Anything else (401, 403 and 404 until the account or the database
    // exists, 429, 5xx) is worth another try later.
    return out;
}

}  // namespace qd::influx

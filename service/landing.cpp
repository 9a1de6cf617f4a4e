/*
 * Builds the start page as one HTML string: fixed text with links to the service's endpoints, and
 * the given name, escaped once and used in both the title and the heading.
 */
#include "landing.h"

namespace qd {

namespace {

// Each input byte is looked at once, so the ampersands it writes are not escaped again: A&B
// becomes A&amp;B. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string escape_html(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string landing_page(const std::string &name)
{
    const std::string n = escape_html(name);
    return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
           "<title>quentard: " +
           n + "</title></head><body>\n<h1>quentard: " + n +
           "</h1>\n<p>Monitoring one Quentar charge controller.</p>\n<ul>\n"
           "<li><a href=\"/metrics\">/metrics</a>: Prometheus text format</li>\n"
           "<li><a href=\"/api/v1/status\">/api/v1/status</a>: live status as JSON</li>\n"
           "<li><a href=\"/api/v1/fields\">/api/v1/fields</a>: every value polled, as JSON</li>\n"
           "<li><a href=\"/healthz\">/healthz</a>: the service's health</li>\n"
           "</ul>\n</body></html>\n";
}

}  // namespace qd

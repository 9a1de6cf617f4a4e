// The live page's files (HTML, CSS, JavaScript), built into the program so
// that the page works offline and needs nothing beside the service.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace qd::web {

struct Asset {
    std::string_view path;  // "/index.html", "/app.js", ...
    std::string_view type;  // Content-Type
    std::string_view body;
};

// Every file of the page (generated at build time from service/http/page/).
std::span<const Asset> assets();

// The file served at an HTTP path; "/" is the page itself.
std::optional<Asset> find_asset(std::string_view path);

}  // namespace qd::web

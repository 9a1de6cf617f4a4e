/*
 * Looks up a built-in asset by exact path, after turning "/" into the index page.
 */
#include "http/page/assets.h"

namespace qd::web {

std::optional<Asset> find_asset(std::string_view path)
{
    if (path == "/")
        path = "/index.html";
    for (const Asset &asset : assets())
        if (asset.path == path)
            return asset;
    return std::nullopt;
}

}  // namespace qd::web

// Serves the embedded page under talven://app/ from the asset table: exact
// paths only, with the Content-Type of the asset, and the page's security
// policy as the "Content-Security-Policy" header of every response. Each
// serve of a page puts a fresh random nonce in place of its nonce
// placeholders and adds it to the policy.
//
// Threads: the main thread (WebKit calls the handler there).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace talven::gtk {

struct ServedAsset {
    std::string_view content_type;  // "text/html; charset=utf-8", ...
    std::string_view content;       // static: lives as long as the program
};

// The asset at exactly this path ("/index.html"), or nothing.
using AssetLookup = std::function<std::optional<ServedAsset>(std::string_view path)>;

// Registers the scheme on the context (secure, so the page is a secure
// context) with `policy` as the header's text.
void register_asset_scheme(WebKitWebContext* context, AssetLookup lookup, std::string policy);

}  // namespace talven::gtk

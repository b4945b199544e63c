// The page's assets, built into the program: index.html, app.js,
// dev-bridge.js and the images, each under its exact path. Nothing is read
// from disk at run time; a path outside the table is not one of the page's.
// Read-only after static initialisation, so any thread may look things up.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace talven {

struct Asset {
    std::string_view path;          // as the page asks for it: "/index.html"
    std::string_view content_type;  // "text/html; charset=utf-8", "image/png", ...
    const unsigned char* bytes;
    std::size_t size;

    std::string_view content() const { return {reinterpret_cast<const char*>(bytes), size}; }
};

class AssetTable {
public:
    explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

    // The table built into the program.
    static const AssetTable& embedded();

    // The asset at exactly this path (no normalisation, no index page), or
    // nullptr when the path is not in the table.
    const Asset* find(std::string_view path) const;

    // Every asset, in stored order.
    std::span<const Asset> entries() const { return entries_; }

private:
    std::span<const Asset> entries_;
};

}  // namespace talven

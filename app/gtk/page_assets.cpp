/*
 * Answers from the embedded asset table; a path it lacks gives nullopt, a missing icon an empty
 * view.
 */
#include "gtk/page_assets.h"

#include <talven/built_in.h>

#include "assets/asset_table.h"

namespace talven::gtk {

std::optional<ServedAsset> page_asset(std::string_view path) {
    const Asset* asset = AssetTable::embedded().find(path);
    if (!asset) return std::nullopt;
    return ServedAsset{asset->content_type, asset->content()};
}

std::string_view app_icon_png() {
    const Asset* icon = AssetTable::embedded().find("/img/talven-app-256.png");
    return icon ? icon->content() : std::string_view{};
}

const std::string& page_policy() {
    // Built once, on the first call, so the returned reference stays valid afterwards.
    static const std::string POLICY = built_in::CONTENT_SECURITY_POLICY;
    return POLICY;
}

}  // namespace talven::gtk

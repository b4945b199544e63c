#include "gtk/page_assets.h"

#include "gtk/page_policy_text.h"

#ifdef TALVEN_HAVE_ASSETS
#include "assets/asset_table.h"
#endif

namespace talven::gtk {

#ifdef TALVEN_HAVE_ASSETS
std::optional<ServedAsset> page_asset(std::string_view path) {
    const Asset* asset = AssetTable::embedded().find(path);
    if (!asset) return std::nullopt;
    return ServedAsset{asset->content_type, asset->content()};
}

std::string_view app_icon_png() {
    const Asset* icon = AssetTable::embedded().find("/img/talven-app-256.png");
    return icon ? icon->content() : std::string_view{};
}
#else
// Stand-in until the asset table is built into the program.
std::optional<ServedAsset> page_asset(std::string_view path) {
    static const std::string INDEX =
        "<!doctype html><html><head><meta charset=utf-8><title>Talven App</title>"
        "<style nonce=\"__STYLE_NONCE__\">body{background:#17191c;color:#eee;font:14px sans-serif}</style>"
        "</head><body><p id=msg>Talven App</p><script type=module src=\"/app.js\"></script></body></html>";
    static const std::string APP =
        "const b = window.__BRIDGE__;"
        "b.event.listen('log', (e) => { document.getElementById('msg').textContent = e.payload.message; });"
        "b.core.invoke('app_info').then((i) => { document.title = 'Talven App ' + i.version; });";
    if (path == "/index.html") return ServedAsset{"text/html; charset=utf-8", INDEX};
    if (path == "/app.js") return ServedAsset{"text/javascript; charset=utf-8", APP};
    return std::nullopt;
}
std::string_view app_icon_png() { return {}; }
#endif

const std::string& page_policy() {
    static const std::string POLICY = PAGE_CONTENT_SECURITY_POLICY;
    return POLICY;
}

}  // namespace talven::gtk

#include "gtk/page_assets.h"

#include "gtk/page_policy_text.h"

namespace talven::gtk {

#ifndef TALVEN_HAVE_ASSETS
// Stand-in until the asset table is built into the program.
std::optional<std::string> page_asset(std::string_view path) {
    if (path == "/index.html") {
        return std::string(
            "<!doctype html><html><head><meta charset=utf-8><title>Talven App</title>"
            "<style nonce=\"__STYLE_NONCE__\">body{background:#17191c;color:#eee;font:14px sans-serif}</style>"
            "</head><body><p id=msg>Talven App</p><script type=module src=\"/app.js\"></script></body></html>");
    }
    if (path == "/app.js") {
        return std::string(
            "const b = window.__BRIDGE__;"
            "b.event.listen('log', (e) => { document.getElementById('msg').textContent = e.payload.message; });"
            "b.core.invoke('app_info').then((i) => { document.title = 'Talven App ' + i.version; });");
    }
    return std::nullopt;
}
std::string app_icon_png() { return {}; }
#endif

const std::string& page_policy() {
    static const std::string POLICY = PAGE_CONTENT_SECURITY_POLICY;
    return POLICY;
}

}  // namespace talven::gtk

// The embedded page as the window serves it: the asset table's content by
// exact path, the security policy, and the application icon.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gtk/asset_scheme.h"

namespace talven::gtk {

std::optional<ServedAsset> page_asset(std::string_view path);
// The page's Content-Security-Policy, fixed at build time.
const std::string& page_policy();
// The application icon as PNG bytes (empty when the table has none).
std::string_view app_icon_png();

}  // namespace talven::gtk

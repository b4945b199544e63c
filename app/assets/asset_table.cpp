/*
 * Wraps the generated array in one table, built on first use, and finds assets by a linear scan,
 * so the first of two equal paths wins.
 */
#include "assets/asset_table.h"

namespace talven {

// Filled by the generated asset source.
extern const Asset EMBEDDED_ASSETS[];
extern const std::size_t EMBEDDED_ASSET_COUNT;

const AssetTable& AssetTable::embedded() {
    static const AssetTable table({EMBEDDED_ASSETS, EMBEDDED_ASSET_COUNT});
    return table;
}

const Asset* AssetTable::find(std::string_view path) const {
    for (const Asset& asset : entries_) {
        if (asset.path == path) return &asset;
    }
    return nullptr;
}

}  // namespace talven

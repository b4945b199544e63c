// Loading the store from the data folder at start.
#pragma once

#include <filesystem>

#include "base/clock.h"
#include "base/result.h"
#include "store/store.h"

namespace talven {

// Creates the folder (the only fatal error), reads the three files strictly,
// moves unreadable ones aside, makes installId when missing and writes the
// settings once. Warnings are queued in the Store's messages.
Result<Store> load_store(const std::filesystem::path& data_dir);
// The same, with the clock that names moved-aside files.
Result<Store> load_store(const std::filesystem::path& data_dir, const Clock& clock);

}  // namespace talven

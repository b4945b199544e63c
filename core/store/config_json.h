// talven_config.json: the settings, one object. Read and written as
// json_reader.h and json_writer.h say; pure, any thread.
#pragma once

#include <string_view>
#include <string>

#include "base/result.h"
#include "store/types.h"

namespace talven {

std::string config_to_json(const Config& config);
// A fault fails the whole text (see json_reader.h for the error's form).
Result<Config> parse_config_json(std::string_view text);

}  // namespace talven

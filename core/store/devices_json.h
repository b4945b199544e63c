// talven_devices.json: the timers and their positions, a list. Read and
// written as json_reader.h and json_writer.h say; pure, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/types.h"

namespace talven {

std::string devices_to_json(const std::vector<Device>& devices);
// A fault fails the whole text (see json_reader.h for the error's form).
Result<std::vector<Device>> parse_devices_json(std::string_view text);

}  // namespace talven

// talven_records.json: the times, a list. Read and written as json_reader.h
// and json_writer.h say, except that a Record's unset syncTime is left out
// instead of written as null; pure, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/types.h"

namespace talven {

// Appends one time as the compact object the records file and the snapshot
// share; "syncTime" comes last and only when it is set.
void append_record(std::string& out, const Record& r);

std::string records_to_json(const std::vector<Record>& records);
// `records`, then `more`, as one array.
std::string records_to_json(const std::vector<Record>& records, const std::vector<Record>& more);
// A fault fails the whole text (see json_reader.h for the error's form).
Result<std::vector<Record>> parse_records_json(std::string_view text);

}  // namespace talven

// A small CSV reader for the service's list documents: comma-separated,
// fields optionally in double quotes (a doubled quote inside stands for one;
// commas and line breaks inside quotes belong to the field), records ending
// at LF, CR or CR LF. Records may differ in length. Fields are not trimmed.
// Blank lines hold no record and are skipped.
//
// Strict where a document is damaged: a quoted field that never closes, or
// text right after a closing quote, is an error naming the record and line.
// A lone quote inside an unquoted field is kept as an ordinary character.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talven {

using CsvRecord = std::vector<std::string>;

Result<std::vector<CsvRecord>> read_csv(std::string_view text);

}  // namespace talven

// The CSV reader: any bytes are records or an error naming record and line;
// records written back with every field quoted read back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/csv.h"

using namespace talven;

namespace {

std::string write_quoted(const std::vector<CsvRecord>& records) {
    std::string out;
    for (const auto& record : records) {
        for (size_t i = 0; i < record.size(); ++i) {
            if (i) out += ',';
            out += '"';
            for (char c : record[i]) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += "\r\n";
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = read_csv(text);
    if (!records) {
        if (!records.error().starts_with("CSV error: record ")) std::abort();
        return 0;
    }
    size_t bytes = 0;
    for (const auto& record : records.value()) {
        if (record.empty()) std::abort();
        for (const auto& field : record) bytes += field.size();
    }
    if (bytes > size) std::abort();
    auto again = read_csv(write_quoted(records.value()));
    if (!again || again.value() != records.value()) std::abort();
    return 0;
}

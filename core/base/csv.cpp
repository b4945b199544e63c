/*
 * Splits a text into records of fields in one pass, moving a single index forward. The outer loop
 * takes one record at a time and passes over blank lines; the inner loop takes fields for as long
 * as a comma follows. Line ends outside quotes go through skip_line_end, which counts them, while
 * a quoted field counts its own. The first error ends the reading, and the records gathered so far
 * are not returned.
 */
#include "base/csv.h"

#include <fmt/format.h>

namespace talven {

namespace {

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

// Skips one line end (CR LF counts as one) at `i`.
size_t skip_line_end(std::string_view text, size_t i, size_t& line) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    ++line;
    return i + 1;
}

}  // namespace

Result<std::vector<CsvRecord>> read_csv(std::string_view text) {
    std::vector<CsvRecord> records;
    size_t i = 0;
    size_t line = 1;
    const size_t n = text.size();
    while (i < n) {
        if (is_line_end(text[i])) {  // blank line
            i = skip_line_end(text, i, line);
            continue;
        }
        const size_t record_line = line;
        CsvRecord record;
        for (;;) {
            std::string field;
            if (i < n && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < n) {
                    char c = text[i];
                    if (c == '"') {
                        if (i + 1 < n && text[i + 1] == '"') {
                            field += '"';
                            i += 2;
                            continue;
                        }
                        ++i;
                        closed = true;
                        break;
                    }
                    // CR LF is counted once, at its LF, and a CR alone counts by itself; the field
                    // keeps the bytes as they stand.
                    if (c == '\n' || (c == '\r' && !(i + 1 < n && text[i + 1] == '\n'))) ++line;
                    field += c;
                    ++i;
                }
                if (!closed) {
                    // Names the line where the record starts, since `line` has by now run on to
                    // the end of the text.
                    return fail(fmt::format("CSV error: record {} (line {}): a quoted field is not closed",
                                            records.size() + 1, record_line));
                }
                if (i < n && text[i] != ',' && !is_line_end(text[i])) {
                    return fail(fmt::format("CSV error: record {} (line {}): unexpected text after a closing quote",
                                            records.size() + 1, line));
                }
            } else {
                while (i < n && text[i] != ',' && !is_line_end(text[i])) field += text[i++];
            }
            record.push_back(std::move(field));
            // A comma promises another field even at the end of the text, so "a," gives two
            // fields, the second empty.
            if (i < n && text[i] == ',') {
                ++i;
                continue;
            }
            break;
        }
        records.push_back(std::move(record));
        if (i < n) i = skip_line_end(text, i, line);
    }
    return records;
}

}  // namespace talven

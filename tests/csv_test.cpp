/*
 * Feeds literal texts to read_csv and compares either the complete rows or the exact error
 * message. Each table entry is a separate document, so the cases share no state. Good documents
 * yield one list of fields per record, with blank lines dropped and uneven row lengths kept;
 * damaged ones yield an error and no rows.
 */
#include "base/csv.h"

#include <gtest/gtest.h>

namespace talven {
namespace {

using Rows = std::vector<CsvRecord>;

struct CsvCase {
    const char* what;
    std::string text;
    Rows rows;
};

TEST(ReadCsv, ReadsRecordsAndFields) {
    const std::vector<CsvCase> cases = {
        {"plain, LF, last line without end", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
        {"CR LF", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
        {"CR only", "a,b\r1,2\r3,4", {{"a", "b"}, {"1", "2"}, {"3", "4"}}},
        {"mixed line ends", "a\r\nb\nc\rd", {{"a"}, {"b"}, {"c"}, {"d"}}},
        {"quoted comma", "\"x, y\",z", {{"x, y", "z"}}},
        {"doubled quote", "\"say \"\"hi\"\"\",z", {{"say \"hi\"", "z"}}},
        {"line breaks inside quotes", "\"one\ntwo\r\nthree\rfour\",x\n", {{"one\ntwo\r\nthree\rfour", "x"}}},
        {"empty quoted field", "\"\",b", {{"", "b"}}},
        {"ragged rows", "a,b,c\n1\n1,2,3,4", {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
        {"empty fields kept", ",a,,\n", {{"", "a", "", ""}}},
        {"blanks are not trimmed", " a , b \n", {{" a ", " b "}}},
        {"blank lines hold no record", "a\n\n\r\n\rb\n", {{"a"}, {"b"}}},
        {"lone quote inside an unquoted field", "5\" disk,x", {{"5\" disk", "x"}}},
        {"multi-byte text untouched", "n\u00e4me,\u6771\n", {{"n\u00e4me", "\u6771"}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) {
        auto rows = read_csv(c.text);
        // A failed read ends the test here, before value() is asked for rows that do not exist.
        ASSERT_TRUE(rows.ok()) << c.what << ": " << rows.error();
        EXPECT_EQ(rows.value(), c.rows) << c.what;
    }
}

TEST(ReadCsv, DamagedDocumentsNameRecordAndLine) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a,b\n\"never closed,x\n", "CSV error: record 2 (line 2): a quoted field is not closed"},
        {"a\n\"two\nlines\"x,y\n", "CSV error: record 2 (line 3): unexpected text after a closing quote"},
        {"\"ok\" ,b", "CSV error: record 1 (line 1): unexpected text after a closing quote"},
    };
    for (const auto& [text, error] : cases) {
        auto rows = read_csv(text);
        ASSERT_FALSE(rows.ok()) << text;
        EXPECT_EQ(rows.error(), error) << text;
    }
}

}  // namespace
}  // namespace talven

/*
 * Converts lists of records to one compact JSON array and back. Writing goes through append_record
 * for each entry; reading hands RecordSpec to the shared list parser. The key names stand both in
 * RecordSpec and in append_record, so a change to one needs the other.
 */
#include "store/records_json.h"

#include "store/json_reader.h"
#include "store/json_writer.h"

namespace talven {

namespace {

using strict_json::parse_list;
using strict_json::Reader;
using namespace std::string_view_literals;

struct RecordSpec {
    static constexpr const char* NAME = "Record";
    // The order matters: the case numbers in read are positions in this array, so a key put in the
    // middle shifts those after it.
    static constexpr std::array KEYS = {"deviceNum"sv, "recordNum"sv,  "chnlNum"sv, "enteredBib"sv, "microseconds"sv,
                                        "acquired"sv,  "recordType"sv, "status"sv,  "syncTime"sv};
    static constexpr size_t MIN_VALUES = 8;
    static constexpr size_t MIN_WRITTEN_BYTES = 120;
    // The low eight bits are set, as many as there are keys ahead of syncTime, the one key the
    // writer may leave out.
    static constexpr uint32_t REQUIRED = 0xFF;
    static bool read(Reader& r, size_t i, Record& rec) {
        switch (i) {
            case 0: return r.u32(rec.deviceNum);
            case 1: return r.u32(rec.recordNum);
            case 2: return r.text(rec.chnlNum);
            case 3: return r.text(rec.enteredBib);
            case 4: return r.i64(rec.microseconds);
            case 5: return r.i64(rec.acquired);
            case 6: return r.text(rec.recordType);
            case 7: return r.status(rec.status);
            default: return r.opt_i64(rec.syncTime);
        }
    }
};

}  // namespace

void append_record(std::string& out, const Record& r) {
    out += "{\"deviceNum\":";
    append_int(out, r.deviceNum);
    out += ",\"recordNum\":";
    append_int(out, r.recordNum);
    out += ",\"chnlNum\":";
    append_json_string(out, r.chnlNum);
    out += ",\"enteredBib\":";
    append_json_string(out, r.enteredBib);
    out += ",\"microseconds\":";
    append_int(out, r.microseconds);
    out += ",\"acquired\":";
    append_int(out, r.acquired);
    out += ",\"recordType\":";
    append_json_string(out, r.recordType);
    // The status goes between plain quotes without escaping, so record_status_text must return
    // text that needs none.
    out += ",\"status\":\"";
    out += record_status_text(r.status);
    out += '"';
    // Tests whether a value is set, not its size: a syncTime of 0 is still written.
    if (r.syncTime) {
        out += ",\"syncTime\":";
        append_int(out, *r.syncTime);
    }
    out += '}';
}

std::string records_to_json(const std::vector<Record>& records) { return records_to_json(records, {}); }

std::string records_to_json(const std::vector<Record>& records, const std::vector<Record>& more) {
    // Sized once: the fixed part of an entry is about 150 bytes.
    size_t size = 2;
    // An estimate only: strings of 1, 3 and 1 bytes in a single record give 2 + 176 + 5 = 183. If
    // escapes make the text longer, the string grows as usual.
    for (const auto* list : {&records, &more})
        for (const auto& r : *list) size += 176 + r.chnlNum.size() + r.enteredBib.size() + r.recordType.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto* list : {&records, &more}) {
        for (const Record& r : *list) {
            // A length of 1 means only the bracket is there, so the comma is right across both
            // lists, also when the first is empty.
            if (out.size() != 1) out += ',';
            append_record(out, r);
        }
    }
    out += ']';
    return out;
}

Result<std::vector<Record>> parse_records_json(std::string_view text) { return parse_list<RecordSpec, Record>(text); }

}  // namespace talven

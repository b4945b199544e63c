/*
 * Turns lists of record keys into JSON text and back. Both writers send each key through
 * append_record_key, so a plain list and a purged set come out in the same form, apart from the
 * horizon that the set's writer may add to its first object. Reading goes through the specs, which
 * pair key names with the fields they fill; the purged form is read twice, first for the keys and
 * then for the horizon.
 */
#include "store/purged_keys_json.h"

#include "store/json_reader.h"
#include "store/json_writer.h"

namespace talven {

namespace {

using strict_json::parse_list;
using strict_json::Reader;
using namespace std::string_view_literals;

struct RecordKeySpec {
    static constexpr const char* NAME = "RecordKey";
    static constexpr std::array KEYS = {"deviceNum"sv, "microseconds"sv, "enteredBib"sv};
    static constexpr size_t MIN_VALUES = 3;
    static constexpr size_t MIN_WRITTEN_BYTES = 50;
    static constexpr uint32_t REQUIRED = 0x7;
    // `i` follows the order of KEYS: 0 is deviceNum, 1 is microseconds, and what remains is
    // enteredBib. Reordering KEYS without the cases would put values into the wrong fields.
    static bool read(Reader& r, size_t i, RecordKey& k) {
        switch (i) {
            case 0: return r.u32(k.deviceNum);
            case 1: return r.i64(k.microseconds);
            default: return r.text(k.enteredBib);
        }
    }
};

// The horizon on the first key of the keys file; the key's own fields are
// read by RecordKeySpec.
struct KeyHorizonSpec {
    static constexpr const char* NAME = "RecordKey";
    static constexpr std::array KEYS = {"keyHorizon"sv};
    static constexpr size_t MIN_VALUES = 0;
    static constexpr uint32_t REQUIRED = 0;
    static bool read(Reader& r, size_t, std::optional<int64_t>& horizon) { return r.opt_i64(horizon); }
};

void append_record_key(std::string& out, uint32_t device, int64_t us, std::string_view bib) {
    out += "{\"deviceNum\":";
    append_int(out, device);
    out += ",\"microseconds\":";
    append_int(out, us);
    out += ",\"enteredBib\":";
    append_json_string(out, bib);
    out += '}';
}

}  // namespace

std::string record_keys_to_json(const std::vector<RecordKey>& keys) {
    std::string out;
    out.reserve(2 + keys.size() * 64);
    out += '[';
    for (const RecordKey& k : keys) {
        // Only the opening bracket is in `out` before the first key, so a length of 1 means that
        // no comma is due.
        if (out.size() != 1) out += ',';
        append_record_key(out, k.deviceNum, k.microseconds, k.enteredBib);
    }
    out += ']';
    return out;
}

std::string record_keys_to_json(const PurgedKeySet& keys, std::optional<int64_t> horizon_us) {
    std::string out;
    out.reserve(32 + keys.size() * 64);
    out += '[';
    keys.for_each([&](uint32_t device, int64_t us, std::string_view bib) {
        const bool first = out.size() == 1;
        if (!first) out += ',';
        append_record_key(out, device, us, bib);
        if (!first || !horizon_us) return;
        // The closing brace is taken off to reopen the object, then put back behind the horizon:
        // with a horizon of 5, `"enteredBib":"12"}` becomes `"enteredBib":"12","keyHorizon":5}`.
        // Later keys have returned above, so the horizon is written once.
        out.pop_back();  // the key's '}'
        out += ",\"keyHorizon\":";
        append_int(out, *horizon_us);
        out += '}';
    });
    out += ']';
    return out;
}

Result<std::vector<RecordKey>> parse_record_keys_json(std::string_view text) {
    return parse_list<RecordKeySpec, RecordKey>(text);
}

Result<PurgedKeysFile> parse_purged_keys_json(std::string_view text) {
    auto keys = parse_record_keys_json(text);
    // A fault in the list ends the read here with its error passed on, before the horizon is
    // looked for.
    if (!keys) return fail(keys.error());
    PurgedKeysFile out{std::move(keys).value(), std::nullopt};
    // The list is valid, so its first entry is too; only the horizon's own
    // value can still be of the wrong kind, and then it is not there.
    Reader r(text);
    std::optional<int64_t> horizon;
    if (r.first_entry<KeyHorizonSpec>(horizon)) out.horizon_us = horizon;
    return out;
}

}  // namespace talven

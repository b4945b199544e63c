/*
 * Checks one upload from the outside in and answers with the first fault found: media type (415),
 * JSON object, top-level fields, then each record (400), and last the club and PIN (401). The
 * order matters, since the later reads by name and type rest on the earlier checks having passed.
 * A 200 carries only the club's name; nothing from the records is kept.
 */
#include "upload_check.h"

#include <initializer_list>

#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace talven::demo {

namespace {

using nlohmann::json;

UploadAnswer refuse(int status, const std::string& message) {
    return {status, json{{"message", "upload stand-in: " + message}}.dump()};
}

// The first of the keys that `object` lacks or holds with another type,
// or an empty text.
std::string wrong_key(const json& object, std::initializer_list<const char*> strings,
                      std::initializer_list<const char*> integers) {
    for (const char* k : strings) {
        auto it = object.find(k);
        if (it == object.end() || !it->is_string()) return k;
    }
    for (const char* k : integers) {
        auto it = object.find(k);
        // The number must be written as an integer: 7 passes, while 7.0 parses as a float and is
        // refused.
        if (it == object.end() || !it->is_number_integer()) return k;
    }
    return {};
}

}  // namespace

UploadAnswer answer_upload(const DemoClub& club, std::string_view content_type, std::string_view body) {
    // The media type alone; a parameter such as a charset is no reason to refuse.
    std::string_view media = content_type.substr(0, content_type.find(';'));
    while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
    if (media != "application/json") return refuse(415, "the body must be application/json");

    // With exceptions turned off, a syntax error yields a discarded value, which the next line
    // answers with 400.
    json upload = json::parse(body, nullptr, false);
    if (upload.is_discarded() || !upload.is_object()) return refuse(400, "the body is not a JSON object");
    if (std::string k = wrong_key(upload, {"application_id", "classname", "club", "install_id", "name", "pin", "uuid"},
                                  {"device_num", "time"});
        !k.empty()) {
        return refuse(400, "missing or mistyped \"" + k + "\"");
    }
    // On a non-const object, operator[] inserts null for a missing key, so absent records fail the
    // array test below.
    const json& records = upload["records"];
    if (!records.is_array() || records.empty()) return refuse(400, "\"records\" must be a non-empty array");
    for (const json& r : records) {
        if (!r.is_object()) return refuse(400, "a record is not an object");
        if (std::string k = wrong_key(r, {"bib", "ch", "record_type"}, {"microseconds", "record_num"}); !k.empty()) {
            return refuse(400, "a record has a missing or mistyped \"" + k + "\"");
        }
    }

    // UUIDs name the same club in either letter case.
    if (!equal_ignoring_ascii_case(upload["club"].get<std::string>(), club.uuid) ||
        upload["pin"].get<std::string>() != club.pin) {
        // Either mismatch gets this same answer, which doesn't tell which of the two was wrong.
        return {401, json{{"error", 2}, {"message", "Invalid club or PIN"}}.dump()};
    }
    return {200, json{{"club_name", club.name}}.dump()};
}

}  // namespace talven::demo

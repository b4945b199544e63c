/*
 * Turns a Config into the text of one JSON object and back. Writing appends the keys by hand in a
 * fixed order; reading lets the strict reader find each key in ConfigSpec::KEYS and pass its
 * position to ConfigSpec::read, which fills the matching field. Only the spelling of the keys ties
 * the two directions together, so a new setting has to go into KEYS, read and config_to_json
 * alike.
 */
#include "store/config_json.h"

#include "store/json_reader.h"
#include "store/json_writer.h"

namespace talven {

namespace {

using strict_json::Reader;
using namespace std::string_view_literals;

// Nothing is required, so "{}" and "[]" both give a default Config. The array form goes by
// position, so a new key belongs at the end.
struct ConfigSpec {
    static constexpr const char* NAME = "Config";
    static constexpr std::array KEYS = {"maxDevices"sv, "selectedPortPath"sv, "manualPort"sv,  "apiUrl"sv,
                                        "clubUUID"sv,   "clubName"sv,         "devicePin"sv,   "installId"sv,
                                        "alwaysOnTop"sv, "lastClockSync"sv,   "modemNetwork"sv, "wasRunning"sv,
                                        "theme"sv};
    static constexpr size_t MIN_VALUES = 0;
    static constexpr uint32_t REQUIRED = 0;
    static bool read(Reader& r, size_t i, Config& c) {
        switch (i) {
            case 0: return r.opt_u32(c.maxDevices);
            case 1: return r.opt_text(c.selectedPortPath);
            case 2: return r.opt_text(c.manualPort);
            case 3: return r.opt_text(c.apiUrl);
            case 4: return r.opt_text(c.clubUUID);
            case 5: return r.opt_text(c.clubName);
            case 6: return r.opt_text(c.devicePin);
            case 7: return r.opt_text(c.installId);
            case 8: return r.boolean(c.alwaysOnTop);
            case 9: return r.opt_i64(c.lastClockSync);
            case 10: return r.opt_u32(c.modemNetwork);
            case 11: return r.boolean(c.wasRunning);
            // Stands for index 12; a key added behind "theme" needs its own case, or its value
            // would land in theme.
            default: return r.opt_text(c.theme);
        }
    }
};

}  // namespace

std::string config_to_json(const Config& c) {
    std::string out;
    out.reserve(512);
    out += "{\"maxDevices\":";
    append_opt_int(out, c.maxDevices);
    out += ",\"selectedPortPath\":";
    append_opt_string(out, c.selectedPortPath);
    out += ",\"manualPort\":";
    append_opt_string(out, c.manualPort);
    out += ",\"apiUrl\":";
    append_opt_string(out, c.apiUrl);
    out += ",\"clubUUID\":";
    append_opt_string(out, c.clubUUID);
    out += ",\"clubName\":";
    append_opt_string(out, c.clubName);
    out += ",\"devicePin\":";
    append_opt_string(out, c.devicePin);
    out += ",\"installId\":";
    append_opt_string(out, c.installId);
    out += ",\"alwaysOnTop\":";
    out += c.alwaysOnTop ? "true" : "false";
    out += ",\"lastClockSync\":";
    append_opt_int(out, c.lastClockSync);
    out += ",\"modemNetwork\":";
    append_opt_int(out, c.modemNetwork);
    out += ",\"wasRunning\":";
    out += c.wasRunning ? "true" : "false";
    out += ",\"theme\":";
    append_opt_string(out, c.theme);
    out += '}';
    return out;
}

Result<Config> parse_config_json(std::string_view text) {
    Reader r(text);
    Config c;
    // end() refuses anything but white space after the object. On a fault c is dropped, so no
    // half-filled Config gets out.
    if (!r.entry<ConfigSpec>(c) || !r.end()) return fail(r.error_text());
    return c;
}

}  // namespace talven

/*
 * Turns the list of devices into a JSON array and back. Writing calls append_device for each one;
 * reading goes through parse_list, which uses DeviceSpec to map each key or array position to a
 * field. Seven keys are always written and four more only when set, and the reader accepts both
 * shapes.
 */
#include "store/devices_json.h"

#include "store/json_reader.h"
#include "store/json_writer.h"

namespace talven {

namespace {

using strict_json::parse_list;
using strict_json::Reader;
using namespace std::string_view_literals;

void append_device(std::string& out, const Device& d) {
    out += "{\"deviceNum\":";
    append_int(out, d.deviceNum);
    out += ",\"deviceID\":";
    append_opt_string(out, d.deviceID);
    out += ",\"lastRecord\":";
    append_opt_int(out, d.lastRecord);
    out += ",\"lastTime\":";
    append_opt_string(out, d.lastTime);
    out += ",\"lastDay\":";
    append_opt_string(out, d.lastDay);
    out += ",\"syncTime\":";
    append_opt_string(out, d.syncTime);
    out += ",\"syncAt\":";
    append_opt_int(out, d.syncAt);
    // Written only when set, so a file without them stays as it was.
    const auto append_if_set = [&](const char* key, const auto& v) {
        if (!v) return;
        out += ",\"";
        out += key;
        out += "\":";
        append_int(out, *v);
    };
    append_if_set("highestRecord", d.highestRecord);
    append_if_set("earlierSyncAt", d.earlierSyncAt);
    append_if_set("earlierSyncUntil", d.earlierSyncUntil);
    append_if_set("earlierSyncRecord", d.earlierSyncRecord);
    out += '}';
}

struct DeviceSpec {
    static constexpr const char* NAME = "Device";
    static constexpr std::array KEYS = {"deviceNum"sv,     "deviceID"sv,      "lastRecord"sv,       "lastTime"sv,
                                        "lastDay"sv,       "syncTime"sv,      "syncAt"sv,           "highestRecord"sv,
                                        "earlierSyncAt"sv, "earlierSyncUntil"sv, "earlierSyncRecord"sv};
    // Equal to ARRAY_VALUES, so an array entry needs exactly seven values; the last four fields
    // can come only from the object form.
    static constexpr size_t MIN_VALUES = 7;
    // The array form has the seven values every version knows.
    static constexpr size_t ARRAY_VALUES = 7;
    // parse_list divides by this to reserve room. With a one-digit number and null for the other
    // six values an entry takes 110 bytes, so a written list fits without growing.
    static constexpr size_t MIN_WRITTEN_BYTES = 100;
    // Bit i stands for KEYS[i], so only deviceNum must be present in an object.
    static constexpr uint32_t REQUIRED = 0x1;
    static bool read(Reader& r, size_t i, Device& d) {
        switch (i) {
            case 0: return r.u32(d.deviceNum);
            case 1: return r.opt_text(d.deviceID);
            case 2: return r.opt_u32(d.lastRecord);
            case 3: return r.opt_text(d.lastTime);
            case 4: return r.opt_text(d.lastDay);
            case 5: return r.opt_text(d.syncTime);
            case 6: return r.opt_i64(d.syncAt);
            case 7: return r.opt_u32(d.highestRecord);
            case 8: return r.opt_i64(d.earlierSyncAt);
            case 9: return r.opt_i64(d.earlierSyncUntil);
            default: return r.opt_u32(d.earlierSyncRecord);
        }
    }
};

}  // namespace

std::string devices_to_json(const std::vector<Device>& devices) {
    std::string out;
    // The 160 bytes per device are only a starting size; longer texts make the string grow.
    out.reserve(2 + devices.size() * 160);
    out += '[';
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i != 0) out += ',';
        append_device(out, devices[i]);
    }
    out += ']';
    return out;
}

// Duplicates are refused only among the keys of one object, so two entries with the same deviceNum
// are both kept.
Result<std::vector<Device>> parse_devices_json(std::string_view text) { return parse_list<DeviceSpec, Device>(text); }

}  // namespace talven

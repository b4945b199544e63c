/*
 * Reads single arguments out of a call's JSON object and words the refusals. Each reader looks its
 * key up with find, checks the JSON type without converting, and returns the value or a bare
 * reason, which refused_arg_text puts behind the command and argument names. The optional readers
 * take a missing key and null alike as no value; the others refuse both.
 */
#include "shell/command_args.h"

#include <fmt/format.h>

#include <limits>

namespace talven {

namespace {

// Counted in bytes of UTF-8; the ellipsis comes on top.
constexpr size_t SHOWN_VALUE_MAX = 40;

// A short picture of a refused value for the error text.
std::string shown(const nlohmann::json& value) {
    // With the default handler, dump throws on invalid UTF-8; replace keeps the error text from
    // failing itself.
    std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > SHOWN_VALUE_MAX) {
        // A byte of the form 10xxxxxx continues a character: when one takes up bytes 39 and 40,
        // the cut moves from 40 to 39 and leaves it out whole.
        size_t cut = SHOWN_VALUE_MAX;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // whole characters
        text = text.substr(0, cut) + "…";
    }
    return text;
}

// Arguments that are not an object read as if the key were missing. The pointer leads into args
// and is good only as long as args is.
const nlohmann::json* find(const nlohmann::json& args, const char* key) {
    if (!args.is_object()) return nullptr;
    auto it = args.find(key);
    return it == args.end() ? nullptr : &*it;
}

std::string expected(const char* what, const nlohmann::json& got) {
    return fmt::format("must be {}, not {}", what, shown(got));
}

constexpr const char* MISSING = "is missing";
constexpr const char* WHOLE = "a whole number from 0 to 4294967295";

// The JSON library keeps signed and unsigned integers apart, and is_number_integer is true for
// both, so unsigned is tested first. 4294967296 and -1 are refused by range, 5.0 because it is a
// float.
Result<uint32_t> whole_value(const nlohmann::json& v, const char* what) {
    if (v.is_number_unsigned()) {
        auto n = v.get<uint64_t>();
        if (n <= std::numeric_limits<uint32_t>::max()) return static_cast<uint32_t>(n);
    } else if (v.is_number_integer()) {
        auto n = v.get<int64_t>();
        if (n >= 0 && n <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) return static_cast<uint32_t>(n);
    }
    return fail(expected(what, v));
}

}  // namespace

Result<std::string> read_text_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json* v = find(args, key);
    if (!v) return fail(std::string(MISSING));
    if (!v->is_string()) return fail(expected("a text", *v));
    return v->get<std::string>();
}

Result<std::optional<std::string>> read_optional_text_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json* v = find(args, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return fail(expected("a text or null", *v));
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> read_flag_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json* v = find(args, key);
    if (!v) return fail(std::string(MISSING));
    if (!v->is_boolean()) return fail(expected("true or false", *v));
    return v->get<bool>();
}

Result<uint32_t> read_whole_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json* v = find(args, key);
    if (!v) return fail(std::string(MISSING));
    return whole_value(*v, WHOLE);
}

Result<std::optional<uint32_t>> read_optional_whole_arg(const nlohmann::json& args, const char* key) {
    const nlohmann::json* v = find(args, key);
    if (!v || v->is_null()) return std::optional<uint32_t>();
    auto n = whole_value(*v, "a whole number from 0 to 4294967295 or null");
    if (!n) return fail(n.take_error());
    return std::optional<uint32_t>(n.value());
}

std::string unknown_command_text(std::string_view command) {
    return fmt::format("there is no command named \"{}\"", command);
}

std::string missing_state_text(std::string_view command) {
    return fmt::format("command \"{}\" can't run yet: its argument \"state\" (the application state) isn't registered",
                       command);
}

std::string refused_arg_text(std::string_view command, std::string_view key, std::string_view reason) {
    return fmt::format("command \"{}\": argument \"{}\" {}", command, key, reason);
}

}  // namespace talven

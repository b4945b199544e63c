// The commands' argument records and how they are read from a call's JSON
// object: one reader per argument kind, chosen by the field's type
// (std::string text, std::optional<std::string> optional text, bool flag,
// uint32_t whole number, std::optional<uint32_t> optional whole number).
// Fields are read in the order listed in the record's arg_fields; keys that
// a record does not name are ignored.
//
// Threads: stateless, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace talven {

// The kind readers. The error is the reason, e.g. "is missing".
Result<std::string> read_text_arg(const nlohmann::json& args, const char* key);
Result<std::optional<std::string>> read_optional_text_arg(const nlohmann::json& args, const char* key);
Result<bool> read_flag_arg(const nlohmann::json& args, const char* key);
Result<uint32_t> read_whole_arg(const nlohmann::json& args, const char* key);
Result<std::optional<uint32_t>> read_optional_whole_arg(const nlohmann::json& args, const char* key);

// The read_arg overloads tie a field's type to its reader. The last parameter is never read:
// read_args passes a null pointer of the field's type just to choose the overload, since a return
// type alone can't choose one. Pointers also rule out conversions: a bool* does not pass for a
// uint32_t*, so a field of a type without a reader fails to compile instead of being read as
// another kind.
inline Result<std::string> read_arg(const nlohmann::json& a, const char* k, std::string*) { return read_text_arg(a, k); }
inline Result<std::optional<std::string>> read_arg(const nlohmann::json& a, const char* k, std::optional<std::string>*) {
    return read_optional_text_arg(a, k);
}
inline Result<bool> read_arg(const nlohmann::json& a, const char* k, bool*) { return read_flag_arg(a, k); }
inline Result<uint32_t> read_arg(const nlohmann::json& a, const char* k, uint32_t*) { return read_whole_arg(a, k); }
inline Result<std::optional<uint32_t>> read_arg(const nlohmann::json& a, const char* k, std::optional<uint32_t>*) {
    return read_optional_whole_arg(a, k);
}

// The shell's texts for a refused call.
std::string unknown_command_text(std::string_view command);
std::string missing_state_text(std::string_view command);
// `reason` follows the argument's name directly, so it must read on from it, as in: argument "n"
// is missing.
std::string refused_arg_text(std::string_view command, std::string_view key, std::string_view reason);

// Ties a JSON key to the member of R that it fills. The key is kept as a bare pointer, so its text
// must outlive the field; the string literals used below do.
template <class R, class T>
struct ArgField {
    const char* key;
    T R::*member;
};

// With no fields to read, read_args gives this record for whatever JSON the call brings, even one
// that is not an object.
struct NoArgs {};
struct LogArgs {
    std::string level;
    std::string message;
};
// The initial value does not make the argument optional: a bool field without its key is refused.
// Only the std::optional fields of these records may be left out.
struct RequestSyncArgs {
    bool keepTimes = false;
};
struct SetMaxDevicesArgs {
    uint32_t n = 0;
};
struct SetHostArgs {
    std::string url;
};
// uuid and pin must be there as texts. name and times may be missing or null, and after reading
// the two cases can't be told apart; an empty text stays a value of its own.
struct SetClubArgs {
    std::string uuid;
    std::optional<std::string> name;
    std::string pin;
    std::optional<std::string> times;
};
struct SetThemeArgs {
    std::string theme;
};
struct SetAlwaysOnTopArgs {
    bool on = false;
};
struct OpenUrlArgs {
    std::string url;
};
struct CopyTextArgs {
    std::string text;
};
// 0 is a value here, distinct from none.
struct SnapshotArgs {
    std::optional<uint32_t> openDevice;
};
struct SetPortArgs {
    std::optional<std::string> path;
    bool manual = false;
};
struct ProgramModemNetworkArgs {
    uint32_t network = 0;
};
struct ClubPinArgs {
    std::string uuid;
};

// One arg_fields overload per record, again chosen by the type of a null pointer. A record without
// one can't be used with read_args, and a member left out of its tuple is not read and keeps its
// initial value. The key text is what the JSON must hold; the member's name plays no part in the
// lookup.
inline auto arg_fields(const NoArgs*) { return std::tuple<>{}; }
inline auto arg_fields(const LogArgs*) {
    return std::tuple{ArgField<LogArgs, std::string>{"level", &LogArgs::level},
                      ArgField<LogArgs, std::string>{"message", &LogArgs::message}};
}
inline auto arg_fields(const RequestSyncArgs*) {
    return std::tuple{ArgField<RequestSyncArgs, bool>{"keepTimes", &RequestSyncArgs::keepTimes}};
}
inline auto arg_fields(const SetMaxDevicesArgs*) {
    return std::tuple{ArgField<SetMaxDevicesArgs, uint32_t>{"n", &SetMaxDevicesArgs::n}};
}
inline auto arg_fields(const SetHostArgs*) {
    return std::tuple{ArgField<SetHostArgs, std::string>{"url", &SetHostArgs::url}};
}
// The order decides which refusal is told: with both uuid and pin missing, the error names uuid.
inline auto arg_fields(const SetClubArgs*) {
    return std::tuple{ArgField<SetClubArgs, std::string>{"uuid", &SetClubArgs::uuid},
                      ArgField<SetClubArgs, std::optional<std::string>>{"name", &SetClubArgs::name},
                      ArgField<SetClubArgs, std::string>{"pin", &SetClubArgs::pin},
                      ArgField<SetClubArgs, std::optional<std::string>>{"times", &SetClubArgs::times}};
}
inline auto arg_fields(const SetThemeArgs*) {
    return std::tuple{ArgField<SetThemeArgs, std::string>{"theme", &SetThemeArgs::theme}};
}
inline auto arg_fields(const SetAlwaysOnTopArgs*) {
    return std::tuple{ArgField<SetAlwaysOnTopArgs, bool>{"on", &SetAlwaysOnTopArgs::on}};
}
inline auto arg_fields(const OpenUrlArgs*) {
    return std::tuple{ArgField<OpenUrlArgs, std::string>{"url", &OpenUrlArgs::url}};
}
inline auto arg_fields(const CopyTextArgs*) {
    return std::tuple{ArgField<CopyTextArgs, std::string>{"text", &CopyTextArgs::text}};
}
inline auto arg_fields(const SnapshotArgs*) {
    return std::tuple{ArgField<SnapshotArgs, std::optional<uint32_t>>{"openDevice", &SnapshotArgs::openDevice}};
}
// {"path": null, "manual": true} is taken and leaves path without a value; {} gets past path and
// is refused at manual.
inline auto arg_fields(const SetPortArgs*) {
    return std::tuple{ArgField<SetPortArgs, std::optional<std::string>>{"path", &SetPortArgs::path},
                      ArgField<SetPortArgs, bool>{"manual", &SetPortArgs::manual}};
}
inline auto arg_fields(const ProgramModemNetworkArgs*) {
    return std::tuple{ArgField<ProgramModemNetworkArgs, uint32_t>{"network", &ProgramModemNetworkArgs::network}};
}
inline auto arg_fields(const ClubPinArgs*) {
    return std::tuple{ArgField<ClubPinArgs, std::string>{"uuid", &ClubPinArgs::uuid}};
}

// Reads a whole record; the error is the shell's full text for the first
// refused field (naming the command and the argument).
template <class Args>
Result<Args> read_args(const nlohmann::json& args, std::string_view command) {
    Args out{};
    std::optional<std::string> error;
    // std::apply unfolds the tuple into `field`, and the comma fold calls read_one on its entries
    // from left to right. A fold can't be left early, so once `error` is set the remaining calls
    // return at once and the first refusal stands.
    std::apply(
        [&](const auto&... field) {
            auto read_one = [&](const auto& f) {
                if (error) return;
                using T = std::remove_reference_t<decltype(out.*(f.member))>;
                // T is stripped of its reference because decltype of out.*(f.member) is an lvalue
                // reference, and there are no pointers to references.
                auto value = read_arg(args, f.key, static_cast<T*>(nullptr));
                if (!value) {
                    // For SetMaxDevicesArgs and {"n": -1} the text ends in: argument "n" must be a
                    // whole number from 0 to 4294967295, not -1.
                    error = refused_arg_text(command, f.key, value.error());
                    return;
                }
                out.*(f.member) = std::move(value.value());
            };
            (read_one(field), ...);
            (void)read_one;  // unused for a record without fields
        },
        arg_fields(static_cast<const Args*>(nullptr)));
    // Fields read before the refusal are dropped with `out`, so the caller gets a whole record or
    // an error.
    if (error) return fail(std::move(*error));
    return out;
}

}  // namespace talven

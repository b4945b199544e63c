/*
 * Moves the program to the club whose identifier is found in the given text, with its name and
 * device PIN. The stored times are dealt with first and the settings changed in the same hold of
 * store_mu, so no other holder of that lock sees one without the other. The upload state is then
 * reset under run_mu, taken after store_mu is released, and the change is announced with neither
 * lock held.
 */
#include "shell/commands/club_change.h"

#include <fmt/format.h>

namespace talven {

namespace {

enum class TimesChoice { None, Resend, New };

// A missing or unknown word counts as None, which stops a club change while times are stored.
TimesChoice times_choice(const std::optional<std::string>& times) {
    if (times == "resend") return TimesChoice::Resend;
    if (times == "new") return TimesChoice::New;
    return TimesChoice::None;
}

// The hexadecimal digit `c` in lower case, or 0.
char hex_digit(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) return c;
    if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
    return 0;
}

bool dash_allowed_after(size_t digits) { return digits == 8 || digits == 12 || digits == 16 || digits == 20; }

bool present(const std::optional<std::string>& text) { return text && !text->empty(); }

}  // namespace

// Tries each start position in turn until 32 digits are collected or a character doesn't fit. In
// "club 0A1B2C3D-..." the start at "c" ends at "l", while the start at "0" goes on. A longer run
// of digits gives its first 32.
std::optional<std::string> find_club_id(std::string_view text) {
    for (size_t start = 0; start < text.size(); ++start) {
        std::string digits;
        for (size_t i = start; i < text.size(); ++i) {
            const char c = text[i];
            if (char d = hex_digit(c)) {
                digits += d;
                if (digits.size() == 32) {
                    return fmt::format("{}-{}-{}-{}-{}", digits.substr(0, 8), digits.substr(8, 4),
                                       digits.substr(12, 4), digits.substr(16, 4), digits.substr(20, 12));
                }
            } else if (c != '-' || !dash_allowed_after(digits.size())) {
                break;
            }
        }
    }
    return std::nullopt;
}

CommandResult change_club(const CommandContext& ctx, const SetClubArgs& args) {
    Engine& engine = *ctx.state->engine;
    Logger& log = *engine.logger;
    const TimesChoice choice = times_choice(args.times);
    const std::optional<std::string> id = find_club_id(args.uuid);
    if (!id) return fail(std::string(NO_CLUB_ID_TEXT));

    {
        std::lock_guard lock(engine.store_mu);
        Store& store = engine.store;
        const Config& current = store.config;
        // A stored club without a PIN doesn't count as a connection, so leaving it asks nothing
        // about the times.
        const bool switching = present(current.clubUUID) && present(current.devicePin) && *current.clubUUID != *id;
        const std::string label = present(args.name) ? *args.name : *id;

        if (switching && !store.records.empty()) {
            switch (choice) {
                case TimesChoice::None:
                    log.info("Club change cancelled");
                    // The settings aren't touched yet, so the old club stays; the answer is null,
                    // just as after a change.
                    return null_result();
                case TimesChoice::Resend:
                    // Every record goes back to Local, including one skipped in an earlier change.
                    for (Record& r : store.records) set_record_status(store, r, RecordStatus::Local);
                    store.records_dirty = true;
                    log.warn(fmt::format("Changing club: {} existing times will be sent to {}", store.records.size(),
                                         label));
                    break;
                case TimesChoice::New: {
                    // With 5 records of which 2 are Local, those 2 become Skipped, the other 3
                    // keep their status and the log says 2.
                    size_t unsent = 0;
                    for (Record& r : store.records) {
                        if (r.status == RecordStatus::Local) {
                            set_record_status(store, r, RecordStatus::Skipped);
                            ++unsent;
                        }
                    }
                    if (unsent > 0) store.records_dirty = true;
                    const std::string suffix =
                        unsent > 0 ? fmt::format(" ({} unsent times from the old club won't be sent)", unsent) : "";
                    log.warn(fmt::format("Changing club: only new times will be sent to {}{}", label, suffix));
                    break;
                }
            }
        }

        // Setting the same club again without a name keeps the known one; another club without a
        // name ends up with none.
        std::optional<std::string> kept_name;
        if (current.clubUUID && *current.clubUUID == *id && current.clubName) kept_name = current.clubName;

        change_settings_locked(store, [&](Config& c) {
            c.clubUUID = *id;
            c.clubName = present(args.name) ? args.name : kept_name;
            c.devicePin = args.pin;
        });
        log.success(fmt::format("Club set: {}", label));
    }
    {
        // Status and next attempt go back to their starting values, so nothing from the earlier
        // club's uploads carries over.
        std::lock_guard lock(engine.run_mu);
        engine.run.upload_status = UploadStatus{};
        engine.run.next_attempt_ms = 0;
    }
    notify_changed(engine);
    return null_result();
}

}  // namespace talven

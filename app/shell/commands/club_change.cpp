#include "shell/commands/club_change.h"

namespace talven {

std::optional<std::string> find_club_id(std::string_view) { return std::nullopt; }

CommandResult set_club_command(const CommandContext&, const SetClubArgs&) {
    return fail(std::string("set_club is not built yet"));
}

}  // namespace talven

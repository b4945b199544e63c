// set_club (body change_club): connects the program to a club, deciding what becomes of the
// stored times when it moves to another club.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/command_context.h"

namespace talven {

inline constexpr const char* NO_CLUB_ID_TEXT = "That doesn't contain a club ID.";

// The first club identifier in `text`, as "8-4-4-4-12" lower-case hex.
std::optional<std::string> find_club_id(std::string_view text);

CommandResult change_club(const CommandContext& ctx, const SetClubArgs& args);

}  // namespace talven

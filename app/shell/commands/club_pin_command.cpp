#include "shell/commands/club_pin_command.h"

#include "cloud/data_api.h"

namespace talven {

// The PIN goes to the page only: nothing here stores or logs it.
CommandResult club_pin_command(const CommandContext& ctx, const ClubPinArgs& args) {
    auto pin = club_pin_job(*ctx.state->auth, args.uuid);
    if (!pin) return fail(pin.take_error());
    return json_result(nlohmann::ordered_json{{"name", pin.value().name}, {"pin", pin.value().pin}});
}

}  // namespace talven

// The short commands, run at once on the main thread: the log, app info,
// pause and resume, clock-sync request, settings, window, link, clipboard,
// login cancel/forget and the update status.
#pragma once

#include <talven/built_in.h>

#include "shell/command_context.h"

namespace talven {

inline constexpr const char* APP_VERSION = built_in::APP_VERSION;
inline constexpr const char* HTTPS_ONLY_TEXT = "only https links open from the app";

CommandResult log_command(const CommandContext& ctx, const LogArgs& args);
CommandResult logs_command(const CommandContext& ctx, const NoArgs& args);
CommandResult app_info_command(const CommandContext& ctx, const NoArgs& args);
CommandResult pause_command(const CommandContext& ctx, const NoArgs& args);
CommandResult resume_command(const CommandContext& ctx, const NoArgs& args);
CommandResult request_sync_command(const CommandContext& ctx, const RequestSyncArgs& args);
CommandResult set_max_devices_command(const CommandContext& ctx, const SetMaxDevicesArgs& args);
CommandResult set_host_command(const CommandContext& ctx, const SetHostArgs& args);
CommandResult set_theme_command(const CommandContext& ctx, const SetThemeArgs& args);
CommandResult set_always_on_top_command(const CommandContext& ctx, const SetAlwaysOnTopArgs& args);
CommandResult open_url_command(const CommandContext& ctx, const OpenUrlArgs& args);
CommandResult copy_text_command(const CommandContext& ctx, const CopyTextArgs& args);
CommandResult update_status_command(const CommandContext& ctx, const NoArgs& args);
// The operator closes the window although times are not saved.
CommandResult close_anyway_command(const CommandContext& ctx, const NoArgs& args);

// set_host's address rule: trimmed of white space and trailing "/", with
// "http://" put in front unless it has an http or https scheme.
std::string host_address(std::string_view url);

}  // namespace talven

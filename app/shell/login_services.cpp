/*
 * Fills an AuthServices with lambdas that pass each request on to the app's Shell or Runtime,
 * turning event payloads into text on the way.
 */
#include "shell/login_services.h"

namespace talven {

AuthServices shell_auth_services(App& app, std::shared_ptr<Logger> logger, CloudHosts hosts) {
    AuthServices services;
    std::shared_ptr<Shell> shell = app.shared_shell();
    services.open_in_browser = [shell](const std::string& url) { return shell->open_link(url); };
    services.emit_event = [shell](const std::string& event, const nlohmann::json& payload) {
        return shell->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    Runtime* runtime = &app.runtime();
    // Whether the pause ran in full or was cut short is not passed on.
    services.async_sleep = [runtime](std::chrono::milliseconds span) { (void)runtime->sleep_for(span); };
    services.logger = std::move(logger);
    services.hosts = std::move(hosts);
    return services;
}

}  // namespace talven

#include "shell/login_services.h"

#include "shell/login_page.h"

namespace talven {

AuthServices shell_auth_services(App& app, std::shared_ptr<Logger> logger, CloudHosts hosts,
                                 std::filesystem::path page_folder) {
    AuthServices services;
    std::shared_ptr<Shell> shell = app.shared_shell();
    services.open_in_browser = [shell, page_folder](const std::string& url) -> Result<OpenedLink> {
        auto page = ForwardingPage::write(page_folder, url);
        if (!page) return fail(page.error());
        std::shared_ptr<ForwardingPage> written = std::move(page).value();
        if (auto opened = shell->open_link(written->uri()); !opened) return fail(opened.error());
        return OpenedLink(std::move(written));
    };
    services.emit_event = [shell](const std::string& event, const nlohmann::json& payload) {
        return shell->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
    Runtime* runtime = &app.runtime();
    services.async_sleep = [runtime](std::chrono::milliseconds span) { (void)runtime->sleep_for(span); };
    services.logger = std::move(logger);
    services.hosts = std::move(hosts);
    return services;
}

}  // namespace talven

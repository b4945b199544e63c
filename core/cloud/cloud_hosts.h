// The cloud service's built-in addresses. They are settings with built-in
// values, kept here in one place, so tests point them at a local server.
// The built-in hosts are neutral placeholders.
#pragma once

#include <string>

namespace talven {

struct CloudHosts {
    // Web host: the default apiUrl (uploads) and the browser's login page.
    std::string default_api_url = "https://moxen.example.net";
    std::string authorize_url = "https://moxen.example.net/login/authorize";
    // API host: tokens, user, clubs, club PIN.
    std::string data_api_base = "https://api.moxen.example.net/data-api";
    // The identifier the service issues is a UUID; this one is a placeholder.
    std::string oauth_client_id = "00000000-0000-4000-8000-000000000000";
};

}  // namespace talven

// The cloud service's built-in addresses. They are settings with built-in
// values, kept here in one place, so tests point them at a local server.
// The built-in values come from config/built_in.json (neutral placeholders)
// through the generated header.
#pragma once

#include <string>

#include <talven/built_in.h>

namespace talven {

struct CloudHosts {
    // Web host: the default apiUrl (uploads) and the browser's login page.
    std::string default_api_url = built_in::WEB_URL;
    std::string authorize_url = std::string(built_in::WEB_URL) + "/login/authorize";
    // API host: tokens, user, clubs, club PIN.
    std::string data_api_base = std::string(built_in::API_HOST_URL) + "/data-api";
    // The identifier the service issues is a UUID; this one is a placeholder.
    std::string oauth_client_id = built_in::OAUTH_CLIENT_ID;
};

}  // namespace talven

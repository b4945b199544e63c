// What the login and the club PIN job need of the application: the shell's
// services (link opener, event emission, the runtime's sleep, the log) and
// the two slots of the application state that they use, each under its own
// lock. The shell fills the services with its own (shell/login_services.h)
// and its application state holds the one AuthState (shared, so the login's
// thread keeps it alive while it runs).
//
// Locks: login_mu and login_session_mu are never held together, and never
// while calling a service or the network. token_refresh_mu is taken only by
// club_pin_job, outside login_session_mu, and held across a token refresh
// (one data-API request), so jobs refresh one at a time while the session
// lock stays free for the main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/cloud_hosts.h"
#include "cloud/data_api.h"
#include "base/log.h"
#include "cloud/login.h"
#include "base/clock.h"
#include "base/result.h"
#include "cloud/tokens.h"

namespace talven {

struct AuthServices {
    // Opens a URL in the default browser; the error text says why not.
    std::function<Result<void>(const std::string& url)> open_in_browser;
    // Delivers an event to the page; failures are ignored by the login.
    std::function<Result<void>(const std::string& event, const nlohmann::json& payload)> emit_event;
    // The runtime's sleep (ends early when the program shuts down); unset:
    // sleeps on the calling thread.
    std::function<void(std::chrono::milliseconds)> async_sleep;
    std::shared_ptr<Logger> logger;  // may be null (nothing logged)

    CloudHosts hosts;
    // The callback server's port; the service knows the program's redirect
    // address by the built-in one.
    uint16_t login_port = LOGIN_PORT;
    std::shared_ptr<Clock> clock;  // token expiry; null: the system clock

    // Tests shorten these.
    std::chrono::milliseconds login_timeout = LOGIN_TIMEOUT;
    std::chrono::milliseconds previous_login_wait = PREVIOUS_LOGIN_WAIT;
    std::chrono::milliseconds data_api_timeout = DATA_API_TIMEOUT;

    DataApi data_api() const { return data_api_for(hosts, clock, data_api_timeout); }
};

struct AuthState {
    AuthServices services;

    std::mutex login_mu;
    std::optional<PendingLogin> login;

    std::mutex login_session_mu;
    std::optional<LoginSession> login_session;  // memory only

    std::mutex token_refresh_mu;  // see Locks above
};

}  // namespace talven

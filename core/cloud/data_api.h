// The cloud data API: the rules every request there shares, the club list
// and one club's device PIN.
//
// Every request builds its own libcurl handle (no connection or cookie is
// reused), bounds the whole request by `DataApi::timeout`, and turns a
// missing reply or a status of 400 or more into the operator's text
// (http_error_text). Nothing here logs; nothing here keeps state.
//
// Threads: any thread; the calls block for up to about the time-out.
// club_pin_job takes the locks of its AuthState (see there), never the
// session lock across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/cloud_hosts.h"
#include "base/clock.h"
#include "base/result.h"

namespace talven {

struct AuthState;

inline constexpr std::chrono::milliseconds DATA_API_TIMEOUT{20000};
// Reply bodies beyond this cannot be read (a broken or hostile server
// cannot fill memory).
inline constexpr size_t DATA_API_BODY_LIMIT = 4u << 20;
inline constexpr const char* CLUB_LIST_MEDIA_TYPE = "text/x-mx-api-list";

// Where and how data-API requests go. `base` is DATA_API_BASE (the API
// host's "/data-api", CloudHosts::data_api_base); `client_id` is
// OAUTH_CLIENT_ID; `clock` dates token expiry (null: the system clock).
struct DataApi {
    std::string base;
    std::string client_id;
    std::chrono::milliseconds timeout = DATA_API_TIMEOUT;
    std::shared_ptr<Clock> clock;
};

DataApi data_api_for(const CloudHosts& hosts, std::shared_ptr<Clock> clock = nullptr,
                     std::chrono::milliseconds timeout = DATA_API_TIMEOUT);

struct Club {
    std::string uuid;
    std::string name;
    bool operator==(const Club&) const = default;
};

struct ClubPin {
    std::string name;
    std::string pin;
    bool operator==(const ClubPin&) const = default;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded as the URL Standard serialises it:
// A-Z a-z 0-9 * - . _ unchanged, blank as "+", other bytes as %XX (upper
// case); name=value pairs joined by "&".
std::string form_urlencode(const FormPairs& pairs);
// One URL path segment: all but A-Z a-z 0-9 - . _ ~ percent-encoded.
std::string path_segment(std::string_view text);

// "Moxen returned {}{}": the status and ": " with the first 200 characters
// of the body read as text (nothing when the body is empty).
std::string http_error_text(long status, std::string_view body);

// A text out of an optional JSON value: strings as they are, numbers as a
// JSON writer writes them, the first element of an array; else nothing.
std::optional<std::string> json_text(const nlohmann::json* value);
// json_text of an object's key (nothing when `value` is no object).
std::optional<std::string> json_key_text(const nlohmann::json& value, const char* key);

// An object's key as a JSON integer that fits a signed 64-bit value;
// nothing for a fraction, any other type, or a larger number.
std::optional<int64_t> json_key_int64(const nlohmann::json& value, const char* key);

// A reply body read as JSON, or "Failed to read JSON: {}".
Result<nlohmann::json> read_json_body(std::string_view body);

// One data-API request. `bearer` adds "Authorization: Bearer {}"; `form`
// makes it a form POST. The result is the body of a reply below 400.
struct DataApiRequest {
    std::string path;  // appended to DataApi::base
    std::string accept;
    std::optional<std::string> bearer;
    std::optional<FormPairs> form;
};
Result<std::string> data_api_request(const DataApi& api, const DataApiRequest& request);

// The club list document (CSV) to clubs, sorted by lower-cased name.
Result<std::vector<Club>> parse_club_list(std::string_view text);
// Stable sort by full Unicode lower case of the name, then bytes.
void sort_clubs(std::vector<Club>& clubs);

// GET "/Club": the login's clubs, sorted.
Result<std::vector<Club>> fetch_clubs(const DataApi& api, const std::string& access_token);

// The club reply to its name and device PIN.
Result<ClubPin> club_pin_from_reply(const nlohmann::json& reply);

// The club_pin command's job: refreshes the stored login's access token when
// due (on a copy of the session, put back only while the session is still
// the one refreshed), then GET "/Club/{uuid}".
Result<ClubPin> club_pin_job(AuthState& app, const std::string& uuid);

}  // namespace talven

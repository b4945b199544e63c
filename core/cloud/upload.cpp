// The upload request over libcurl.
#include "cloud/upload.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "cloud/data_api.h"
#include "platform/http_client.h"

namespace talven {

namespace {

// The reply read as JSON (read_json_body's rules): discarded when
// unreadable or not JSON.
nlohmann::json parse_reply(std::string_view body, bool complete) {
    // A discarded value is not an object, so upload_reply finds neither a club name nor a message
    // in it and falls back to the status.
    if (!complete) return nlohmann::json::value_t::discarded;
    auto reply = read_json_body(body);
    return reply ? std::move(reply.value()) : nlohmann::json(nlohmann::json::value_t::discarded);
}

// Null means there is no fixed text for the code; upload_reply then uses the service's own message
// or the HTTP status.
const char* fixed_message(int64_t code) {
    switch (code) {
        case ERROR_CLOCK_SKEW: return "This computer's clock is more than 3 minutes off; fix the system time";
        case ERROR_INVALID_CLUB_OR_PIN: return "Invalid club or PIN; use Change club in Settings";
        case ERROR_TOO_MANY_REQUESTS: return "Moxen says too many requests; will retry";
        default: return nullptr;
    }
}

UploadError http_status_error(long status) { return {std::nullopt, fmt::format("HTTP {}", status), true}; }

}  // namespace

// A null clock is replaced here, so upload_records can use agent.clock without a check.
UploadAgent::UploadAgent(std::chrono::milliseconds timeout_, std::shared_ptr<Clock> clock_)
    : timeout(timeout_), clock(clock_ ? std::move(clock_) : system_clock()) {
    ensure_curl_global_init();
}

UploadAgent::~UploadAgent() {
    // Takes no lock, so no upload may still be running on this agent.
    if (handle) curl_easy_cleanup(static_cast<CURL*>(handle));
}

std::shared_ptr<UploadAgent> make_upload_agent(std::chrono::milliseconds timeout, std::shared_ptr<Clock> clock) {
    return std::make_shared<UploadAgent>(timeout, std::move(clock));
}

std::string upload_url(std::string_view api_url) {
    while (api_url.ends_with('/')) api_url.remove_suffix(1);
    // UPLOAD_PATH brings its own leading slash, which is why the trailing ones were stripped:
    // "host/" and "host" give the same URL.
    return fmt::format("{}{}", api_url, UPLOAD_PATH);
}

// Builds 32 digits: the first 20 hex digits of the club UUID in lower case, zero-filled if there
// are fewer, then "0002", then the device number in decimal. Device 7 ends in "-000200000007". The
// number has to fit eight digits, since the last group is cut at 12 characters.
std::string device_uuid(std::string_view club_uuid, uint32_t device_num) {
    std::string hex;
    for (char c : club_uuid) {
        if (hex.size() == 20) break;
        if (is_hex_digit(c)) hex.push_back(ascii_lower(c));
    }
    hex.resize(20, '0');
    std::string s = fmt::format("{}0002{:08}", hex, device_num);
    return fmt::format("{}-{}-{}-{}-{}", s.substr(0, 8), s.substr(8, 4), s.substr(12, 4), s.substr(16, 4),
                       s.substr(20, 12));
}

std::string upload_body(const UploadTarget& target, uint32_t device_num, const std::vector<UploadRecord>& batch,
                        int64_t unix_seconds) {
    // Created as an array, so an empty batch is sent as [] and not as null.
    auto records = nlohmann::ordered_json::array();
    for (const UploadRecord& r : batch) {
        nlohmann::ordered_json rec;
        rec["bib"] = r.bib;
        rec["ch"] = r.ch;
        rec["microseconds"] = r.microseconds;
        rec["record_num"] = r.record_num;
        rec["record_type"] = r.record_type;
        records.push_back(std::move(rec));
    }
    nlohmann::ordered_json body;
    body["application_id"] = APPLICATION_ID;
    body["classname"] = DEVICE_CLASS_NAME;
    body["club"] = target.club_uuid;
    body["device_num"] = device_num;
    body["install_id"] = target.install_id;
    body["name"] = fmt::format("Talven #{}", device_num);
    body["pin"] = target.device_pin;
    body["records"] = std::move(records);
    body["time"] = unix_seconds;
    body["uuid"] = device_uuid(target.club_uuid, device_num);
    // Compact output in the order the keys were set. Invalid UTF-8 in a field becomes the
    // replacement character; the default handler would throw instead.
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The status alone decides between success and failure. A 2xx reply with an unreadable body is
// still a success, just without a club name.
UploadResult upload_reply(long status, std::string_view body, bool body_complete) {
    if (status >= 200 && status < 300) {
        auto reply = parse_reply(body, body_complete);
        if (reply.is_object()) {
            auto it = reply.find("club_name");
            if (it != reply.end() && it->is_string()) return std::optional<std::string>(it->get<std::string>());
        }
        return std::optional<std::string>();
    }
    // A redirect or an informational reply stored nothing.
    if (status < 400) return fail_with(http_status_error(status));

    auto reply = parse_reply(body, body_complete);
    UploadError err = http_status_error(status);
    err.code = json_key_int64(reply, "error");
    // The fixed text wins over the service's message, which wins over the "HTTP 503" style text
    // set above.
    if (const char* fixed = err.code ? fixed_message(*err.code) : nullptr) {
        err.message = fixed;
    } else if (reply.is_object()) {
        auto it = reply.find("message");
        if (it != reply.end() && it->is_string()) err.message = it->get<std::string>();
    }
    // A 404 without a code sets it, a 400 with code 2 clears it, and a 503 sets it with or without
    // a code.
    err.backoff = !err.code || status >= 500;
    return fail_with(std::move(err));
}

std::string upload_timeout_message(std::chrono::milliseconds timeout) {
    // Adding 999 rounds up: 1500 ms gives 2 s, while 15000 ms stays 15 s.
    auto seconds = (timeout.count() + 999) / 1000;
    return fmt::format("no reply from Moxen within {} s", seconds);
}

UploadResult upload_records(UploadAgent& agent, const UploadTarget& target, uint32_t device_num,
                            const std::vector<UploadRecord>& batch) {
    std::string url = upload_url(target.api_url);
    const std::string body = upload_body(target, device_num, batch, agent.clock->now_us() / 1'000'000);

    // Held until the reply is in, because a curl easy handle must not be used by two threads at
    // once; uploads sharing an agent therefore run one after another.
    std::lock_guard lock(agent.mu);
    // If this fails the handle stays null, so the next upload tries again.
    if (!agent.handle) agent.handle = curl_easy_init();
    CURL* curl = static_cast<CURL*>(agent.handle);
    if (!curl) return fail_with(UploadError{std::nullopt, "could not set up the HTTP client", true});
    // It also clears the options of the previous request, so everything this one needs must be set
    // again below.
    curl_easy_reset(curl);  // keeps the open connection

    HttpRequest request;
    request.url = std::move(url);
    request.timeout = agent.timeout;
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // add itself. Without "Expect:" it may hold back a larger body while waiting for a 100
    // Continue.
    request.headers = {"Content-Type: application/json", "Expect:" /* send the body at once */, "Accept:"};
    // Only a pointer is handed over, so body must outlive the http_perform call.
    request.post_body = &body;
    request.user_agent = UPLOAD_USER_AGENT;
    request.body_limit = MAX_REPLY_BODY;
    auto reply = http_perform(curl, request);
    if (!reply) {
        if (reply.error().timed_out) {
            return fail_with(UploadError{std::nullopt, upload_timeout_message(agent.timeout), true});
        }
        return fail_with(UploadError{std::nullopt, reply.take_error().text, true});
    }
    return upload_reply(reply->status, reply->body, reply->body_complete);
}

}  // namespace talven

// The upload request: one batch of one timer's times, POSTed as JSON to
// "{api_url}/api/v1/records", and the reply turned into a success (with the
// club's name when the service sends one) or an UploadError.
//
// Threads: upload_records runs on the "upload" thread, holding no Engine
// lock. The UploadAgent's mutex is a leaf (it only serialises use of the one
// connection handle). Nothing here logs or touches shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <talven/built_in.h>

#include "base/clock.h"
#include "base/result.h"

namespace talven {

inline constexpr const char* APPLICATION_ID = "talven-bridge";
inline constexpr const char* DEVICE_CLASS_NAME = "Talven";
inline constexpr const char* UPLOAD_USER_AGENT = built_in::UPLOAD_USER_AGENT;
inline constexpr std::chrono::milliseconds UPLOAD_TIMEOUT{15000};
inline constexpr const char* UPLOAD_PATH = "/api/v1/records";

inline constexpr int64_t ERROR_CLOCK_SKEW = 1;
inline constexpr int64_t ERROR_INVALID_CLUB_OR_PIN = 2;
inline constexpr int64_t ERROR_TOO_MANY_REQUESTS = 10;

// Reply bodies beyond this are read and dropped: the reply counts as
// unreadable, so a hostile or broken server cannot fill memory.
inline constexpr size_t MAX_REPLY_BODY = 1 << 20;

// The upload HTTP client: built once, used by the "upload" thread. It keeps
// one connection handle so the connection may be reused between uploads.
struct UploadAgent {
    // `timeout` bounds the whole request (tests inject a short one); `clock`
    // gives the body's "time" (default: the system clock).
    explicit UploadAgent(std::chrono::milliseconds timeout = UPLOAD_TIMEOUT,
                         std::shared_ptr<Clock> clock = nullptr);
    ~UploadAgent();
    UploadAgent(const UploadAgent&) = delete;
    UploadAgent& operator=(const UploadAgent&) = delete;

    std::chrono::milliseconds timeout;
    std::shared_ptr<Clock> clock;

    std::mutex mu;           // leaf: guards handle
    void* handle = nullptr;  // CURL easy handle, made on first use
};

std::shared_ptr<UploadAgent> make_upload_agent(std::chrono::milliseconds timeout = UPLOAD_TIMEOUT,
                                               std::shared_ptr<Clock> clock = nullptr);

// One time as the request carries it.
struct UploadRecord {
    uint32_t record_num = 0;
    std::string ch;
    std::string bib;
    int64_t microseconds = 0;
    std::string record_type;
};

struct UploadTarget {
    std::string api_url;
    std::string club_uuid;
    std::string device_pin;
    std::string install_id;
};

struct UploadError {
    std::optional<int64_t> code;
    std::string message;
    bool backoff = true;

    bool operator==(const UploadError&) const = default;
};

// Success: the club name from the reply, when it carried one.
using UploadResult = Result<std::optional<std::string>, UploadError>;

// Sends the batch (all of timer `device_num`, in body order) and waits for
// the reply, at most about the agent's time-out. Never retries, never logs.
UploadResult upload_records(UploadAgent& agent, const UploadTarget& target, uint32_t device_num,
                            const std::vector<UploadRecord>& batch);

// The pieces, exposed for tests.
std::string upload_url(std::string_view api_url);
std::string device_uuid(std::string_view club_uuid, uint32_t device_num);
std::string upload_body(const UploadTarget& target, uint32_t device_num, const std::vector<UploadRecord>& batch,
                        int64_t unix_seconds);
// Maps a received reply (status and body; `body_complete` false when the
// body was too large to keep) to the outcome.
UploadResult upload_reply(long status, std::string_view body, bool body_complete = true);
// "no reply from Moxen within {} s", the time-out in whole seconds (rounded up).
std::string upload_timeout_message(std::chrono::milliseconds timeout);

}  // namespace talven

// The one libcurl set-up every HTTP request of the program goes through:
// the library's global start (once per process) and one exchange on a
// caller's easy handle.
//
// Threads: ensure_curl_global_init may be called from any thread. One
// handle is used by one thread at a time (the caller serialises).
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talven {

// curl_global_init, the first time only. Call before the first curl_easy_init.
void ensure_curl_global_init();

struct HttpRequest {
    std::string url;  // http or https only; other schemes fail
    std::chrono::milliseconds timeout;  // bounds the whole exchange; 0: no bound
    // Bounds the connection's set-up (name, TCP, TLS); 0: the library's own.
    std::chrono::milliseconds connect_timeout{0};
    // Gives up when fewer than `low_speed_bytes` a second arrive for
    // `low_speed_time`; 0: never.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Extra header lines ("Name: value", or "Name:" to drop a default one),
    // owned by the caller (who may wipe a secret one afterwards).
    std::vector<const char*> headers;
    // Sent as a POST body when set; else the request is a GET.
    const std::string* post_body = nullptr;
    // Sent as User-Agent when set.
    const char* user_agent = nullptr;
    // Reply bodies beyond this are read and dropped (body_complete false),
    // so a broken or hostile server cannot fill memory.
    size_t body_limit = 0;
    // Stops the transfer as soon as the body would pass body_limit (also on
    // an announced length), instead of reading the rest and dropping it.
    bool stop_over_limit = false;
    // Certificate authorities to trust instead of the system's (a file).
    const char* ca_file = nullptr;
    // When set, the body goes here piece by piece (still bounded by
    // body_limit) instead of into HttpReply::body; answering false ends the
    // transfer with an error.
    std::function<bool(std::string_view)> body_sink;
};

struct HttpReply {
    long status = 0;
    std::string body;
    bool body_complete = true;
};

struct HttpError {
    std::string text;  // the client's own text for the fault
    bool timed_out = false;
};

// Sets `handle` up for `request` (on top of what is already set on it:
// callers reset or make it fresh), performs it and returns the reply of any
// status. Redirects are not followed. Afterwards the handle holds no
// pointer into this call's memory that it would read again before a reset.
Result<HttpReply, HttpError> http_perform(CURL* handle, const HttpRequest& request);

}  // namespace talven

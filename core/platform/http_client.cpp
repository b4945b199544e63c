/*
 * Runs one HTTP exchange on a caller's curl handle and sorts the result into a reply or an error.
 * http_perform builds the header list and a Collected on its own stack, and libcurl hands each
 * piece of the body to collect_body, which stores it or passes it to the sink. The flags left in
 * Collected then tell a refused piece from a network fault, since libcurl reports both through its
 * result code.
 */
#include "platform/http_client.h"

#include <mutex>

namespace talven {

namespace {

struct Collected {
    HttpReply reply;
    size_t limit = 0;
    bool stop_over_limit = false;
    const std::function<bool(std::string_view)>* sink = nullptr;
    size_t received = 0;  // what went to the sink
    bool sink_failed = false;
};

// Returning anything but n makes libcurl stop with CURLE_WRITE_ERROR, so dropped pieces still
// answer n when the transfer is to go on.
size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* into = static_cast<Collected*>(user);
    size_t n = size * count;
    HttpReply& reply = into->reply;
    if (!reply.body_complete) return n;
    if (into->sink) {
        // The piece that would pass the limit is refused whole: with a limit of 10 and 8 received,
        // a piece of 4 gives 12, and the sink keeps just the first 8. A total of exactly 10
        // passes.
        if (into->received + n > into->limit) {
            reply.body_complete = false;
            return into->stop_over_limit ? 0 : n;
        }
        into->received += n;
        if (!(*into->sink)(std::string_view(data, n))) {
            into->sink_failed = true;
            return 0;
        }
        return n;
    }
    if (reply.body.size() + n > into->limit) {
        reply.body_complete = false;
        // Swapping with an empty string releases the buffer, which clear() need not do.
        std::string().swap(reply.body);
        return into->stop_over_limit ? 0 : n;  // 0 ends the transfer
    }
    reply.body.append(data, n);
    return n;  // keep reading: the status decides, not the body's size
}

}  // namespace

void ensure_curl_global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpReply, HttpError> http_perform(CURL* curl, const HttpRequest& request) {
    curl_slist* headers = nullptr;
    // curl_slist_append copies the line, so the list must be freed here whatever the caller does
    // with its own.
    for (const char* line : request.headers) headers = curl_slist_append(headers, line);

    char errbuf[CURL_ERROR_SIZE] = {0};
    Collected collected;
    collected.limit = request.body_limit;
    collected.stop_over_limit = request.stop_over_limit;
    if (request.body_sink) collected.sink = &request.body_sink;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.low_speed_bytes > 0 && request.low_speed_time.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    if (request.stop_over_limit)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_limit));
    if (request.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file);
    if (request.post_body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the body must stay unchanged until the
        // transfer ends. The explicit size lets it hold zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(curl);
    // Read before the result code is judged, because a reply cut off at the limit still needs its
    // status.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &collected.reply.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    // Comes before the other checks: a failing sink also yields CURLE_WRITE_ERROR, but leaves
    // body_complete true.
    if (collected.sink_failed) return fail_with(HttpError{"the reply's body could not be stored", false});
    // A body cut off at the limit is a reply, not a fault of the exchange.
    if (request.stop_over_limit && (rc == CURLE_FILESIZE_EXCEEDED || (rc == CURLE_WRITE_ERROR && !collected.reply.body_complete))) {
        // An announced length over the limit can end the transfer before collect_body runs, so the
        // flag is set here as well.
        collected.reply.body_complete = false;
        std::string().swap(collected.reply.body);
        return std::move(collected.reply);
    }
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail_with(HttpError{std::move(text), rc == CURLE_OPERATION_TIMEDOUT});
    }
    return std::move(collected.reply);
}

}  // namespace talven

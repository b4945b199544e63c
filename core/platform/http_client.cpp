#include "platform/http_client.h"

#include <mutex>

namespace talven {

namespace {

struct Collected {
    HttpReply reply;
    size_t limit = 0;
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    auto* into = static_cast<Collected*>(user);
    size_t n = size * count;
    HttpReply& reply = into->reply;
    if (!reply.body_complete) return n;
    if (reply.body.size() + n > into->limit) {
        reply.body_complete = false;
        std::string().swap(reply.body);
        return n;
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
    for (const char* line : request.headers) headers = curl_slist_append(headers, line);

    char errbuf[CURL_ERROR_SIZE] = {0};
    Collected collected;
    collected.limit = request.body_limit;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (request.user_agent) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    if (request.post_body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.post_body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &collected.reply.status);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return fail_with(HttpError{std::move(text), rc == CURLE_OPERATION_TIMEDOUT});
    }
    return std::move(collected.reply);
}

}  // namespace talven

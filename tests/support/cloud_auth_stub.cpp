/*
 * Answers token, profile and club requests on a CloudStub, and gives tests a bare HTTP GET plus
 * loopback socket helpers. A granted token request replaces the stored access and refresh tokens,
 * and the two data paths compare each request's bearer header with that stored access token. The
 * setters, the getters and the handlers, which the server runs on its own threads, share this
 * state under one mutex. An authorization code exchange can only succeed after set_challenge() has
 * been given the challenge that matches the verifier.
 */
#include "cloud_auth_stub.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace talven::testing {

namespace {

StubReply refused(const std::string& error) {
    return StubReply::json(400, "{\"error\":\"" + error + "\"}");
}

// The visible marker keeps an absent field apart from an empty one and shows up in the recorded
// reason, as in "grant_type <missing>".
std::string param(const httplib::Params& params, const std::string& name) {
    auto it = params.find(name);
    return it == params.end() ? std::string("<missing>") : it->second;
}

// libcurl takes any return value other than the byte count it passed in as a write error and
// aborts the transfer, so the full product is returned.
size_t collect(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

// Returns an empty string when libsodium cannot start. sodium_init() gives 1 when it was already
// initialised, so only a negative result counts as failure.
std::string s256_challenge(const std::string& verifier) {
    if (sodium_init() < 0) return {};
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    // The length macro includes the terminating NUL: a 32-byte digest becomes 43 characters
    // without padding, so the buffer holds 44.
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return out;
}

// The handlers capture this and stay registered on the stub, so this object must stay alive for as
// long as the stub may serve these paths.
AuthStub::AuthStub(CloudStub& stub, std::string base, std::string client_id)
    : stub_(stub), base_(std::move(base)), client_id_(std::move(client_id)) {
    stub_.handle(base_ + "/token", [this](const StubRequest& req) { return token(req); });
    stub_.handle(base_ + "/User/me", [this](const StubRequest& req) {
        std::optional<StubReply> fixed;
        {
            // The lock ends before authorized() is called, because that method takes the same
            // non-recursive mutex and would deadlock.
            std::lock_guard lock(mu_);
            fixed = user_reply_;
        }
        return authorized(req, fixed ? *fixed : StubReply::json(200, R"({"name":"Ann Runner","email":"ann@example.org"})"));
    });
    stub_.handle(base_ + "/Club", [this](const StubRequest& req) {
        std::string csv;
        {
            std::lock_guard lock(mu_);
            csv = clubs_csv_;
        }
        StubReply r = StubReply::json(200, csv);
        r.content_type = "text/x-mx-api-list";
        return authorized(req, r);
    });
}

void AuthStub::set_challenge(std::string challenge) {
    std::lock_guard lock(mu_);
    challenge_ = std::move(challenge);
}

// The fixed reply still passes through authorized(), so a request without the current token gets
// the 401 page instead.
void AuthStub::set_user_reply(StubReply reply) {
    std::lock_guard lock(mu_);
    user_reply_ = std::move(reply);
}

void AuthStub::set_club_list(std::string csv) {
    std::lock_guard lock(mu_);
    clubs_csv_ = std::move(csv);
}

std::string AuthStub::access_token() const {
    std::lock_guard lock(mu_);
    return access_;
}

std::string AuthStub::refresh_token() const {
    std::lock_guard lock(mu_);
    return refresh_;
}

std::vector<std::string> AuthStub::refusals() const {
    std::lock_guard lock(mu_);
    return refusals_;
}

// Only the newest token passes: once "access-2" is issued, "access-1" gets 401. The test for an
// empty access_ matters before the first grant, when "Bearer " with nothing after it would
// otherwise compare equal.
StubReply AuthStub::authorized(const StubRequest& req, StubReply ok) {
    std::lock_guard lock(mu_);
    if (access_.empty() || req.header("authorization") != "Bearer " + access_) {
        StubReply r = StubReply::json(401, "<html><body>Unauthorized</body></html>");
        r.content_type = "text/html";
        return r;
    }
    return ok;
}

// The mutex is held from the first check to the last assignment, so two simultaneous requests with
// the same refresh token cannot both succeed: the first one changes refresh_ before the second
// compares.
StubReply AuthStub::token(const StubRequest& req) {
    httplib::Params form;
    httplib::detail::parse_query_text(req.body, form);
    std::lock_guard lock(mu_);
    // Must run with mu_ held, since it appends to refusals_. The client sees the same
    // invalid_grant for every cause; the precise reason is kept for refusals().
    auto refuse = [&](const std::string& why) {
        refusals_.push_back(why);
        return refused("invalid_grant");
    };
    if (req.method != "POST") return refuse("method " + req.method);
    // The comparison is exact, so a value with a "; charset=UTF-8" suffix is refused as well.
    if (req.header("content-type") != "application/x-www-form-urlencoded") return refuse("content type");
    if (param(form, "client_id") != client_id_) return refuse("client_id");
    const std::string grant = param(form, "grant_type");
    if (grant == "authorization_code") {
        if (param(form, "redirect_uri") != redirect_uri) return refuse("redirect_uri");
        if (param(form, "code") != code) return refuse("code");
        // An unset challenge is refused outright. Otherwise it would equal the empty string that
        // s256_challenge() returns on failure.
        if (challenge_.empty() || s256_challenge(param(form, "code_verifier")) != challenge_) {
            return refuse("code_verifier does not match the challenge");
        }
    } else if (grant == "refresh_token") {
        // Without the empty test, a request with an empty refresh_token field would match when no
        // refresh token is outstanding.
        if (refresh_.empty() || param(form, "refresh_token") != refresh_) return refuse("refresh_token");
    } else {
        return refuse("grant_type " + grant);
    }
    // One counter numbers both tokens, so the first grant gives access-1 and refresh-1 and the
    // second access-2 and refresh-2.
    ++issued_;
    access_ = "access-" + std::to_string(issued_);
    // With issue_refresh_token off the stored token is cleared, so the one just used stops working
    // too and later refresh requests are refused.
    refresh_ = issue_refresh_token ? "refresh-" + std::to_string(issued_) : std::string();
    std::string body = "{\"access_token\":\"" + access_ + "\"";
    // An empty optional leaves the field out of the reply altogether, which differs from sending
    // 0.
    if (expires_in) body += ",\"expires_in\":" + std::to_string(*expires_in);
    if (issue_refresh_token) body += ",\"refresh_token\":\"" + refresh_ + "\"";
    body += ",\"token_type\":\"Bearer\"}";
    return StubReply::json(200, body);
}

// Any completed HTTP exchange, including a 4xx or 5xx, fills status and leaves error empty. When
// the transfer fails, status stays 0 and error is set, though body may hold whatever arrived
// before the failure.
BrowserReply browser_get(const std::string& url) {
    BrowserReply out;
    CURL* curl = curl_easy_init();
    if (!curl) {
        out.error = "no curl";
        return out;
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its time-outs, which matters in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
        char* type = nullptr;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
        // The strings from curl_easy_getinfo belong to the handle, so they are copied before
        // curl_easy_cleanup frees them.
        if (type) out.content_type = type;
        char* location = nullptr;
        curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location);
        if (location) out.location = location;
    } else {
        out.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
    curl_easy_cleanup(curl);
    return out;
}

// Every family other than AF_INET6 takes the IPv4 branch. No address reuse option is set, so a
// port that another socket listens on makes bind fail and gives -1.
int listen_loopback(int family, uint16_t port) {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = -1;
    if (family == AF_INET6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    if (rc != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 when the socket cannot be queried. This is how the port chosen by the system is
// learned after binding to port 0.
uint16_t bound_port(int fd) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

bool has_ipv6_loopback() {
    const int fd = listen_loopback(AF_INET6, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// The IPv4 socket stays open while the same number is tried on [::1], so that nobody takes it in
// between. If the system hands out 40000 and [::1]:40000 is in use, both are given up and another
// number is tried, up to 20 times; 0 means none was found.
uint16_t free_loopback_port() {
    // A free IPv4 port is taken on [::1] now and then; try another.
    for (int attempt = 0; attempt < 20; ++attempt) {
        int v4 = listen_loopback(AF_INET, 0);
        if (v4 < 0) return 0;
        const uint16_t port = bound_port(v4);
        int v6 = listen_loopback(AF_INET6, port);
        // Saved before close(), which may overwrite errno. It is only meaningful when v6 is
        // negative.
        const int err = errno;
        ::close(v4);
        // These two errors mean that the system has no usable IPv6 loopback, so a port free on
        // IPv4 alone is enough.
        if (v6 >= 0 || err == EADDRNOTAVAIL || err == EAFNOSUPPORT) {
            if (v6 >= 0) ::close(v6);
            return port;
        }
    }
    return 0;
}

}  // namespace talven::testing

// The login's side of the stand-in cloud service, scripted on a CloudStub:
// a token endpoint that checks each grant the way the real service would
// (the code it issued, the S256 challenge against the verifier, client id
// and redirect address, the refresh token it handed out) and issues fresh
// tokens; "/User/me" and "/Club" answering only the current access token.
//
// Paths under `base` (e.g. "/data-api"): "/token", "/User/me", "/Club".
// Threads: members may be called from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud_stub.h"

namespace talven::testing {

class AuthStub {
public:
    AuthStub(CloudStub& stub, std::string base, std::string client_id);

    // The challenge the authorization URL carried; the code the "browser"
    // brings back is `code`.
    void set_challenge(std::string challenge);
    std::string code = "code-4f1c";

    // The redirect address a code exchange must carry.
    std::string redirect_uri = "http://localhost:8765/callback";

    // What a granted token request answers with.
    std::optional<long long> expires_in = 3600;
    bool issue_refresh_token = true;

    // Replaces "/User/me" or "/Club" with a fixed reply.
    void set_user_reply(StubReply reply);
    void set_club_list(std::string csv);

    std::string access_token() const;   // the last one issued
    std::string refresh_token() const;  // the last one issued
    // Why the token endpoint refused requests, in order.
    std::vector<std::string> refusals() const;

private:
    StubReply token(const StubRequest& req);
    StubReply authorized(const StubRequest& req, StubReply ok);

    CloudStub& stub_;
    std::string base_;
    std::string client_id_;
    mutable std::mutex mu_;
    std::string challenge_;
    int issued_ = 0;
    std::string access_;
    std::string refresh_;
    std::vector<std::string> refusals_;
    std::optional<StubReply> user_reply_;
    std::string clubs_csv_ = "item_id,name\n";
};

// S256 of a verifier, computed here independently of the program's code.
std::string s256_challenge(const std::string& verifier);

// A plain GET as a browser makes it (no redirects followed).
struct BrowserReply {
    long status = 0;  // 0: no reply
    std::string content_type;
    std::string body;
    std::string location;  // a redirect's target; redirects are not followed
    std::string error;
};
BrowserReply browser_get(const std::string& url);

// A loopback TCP port that was free a moment ago on both 127.0.0.1 and
// [::1] (for a login's callback server, so tests never depend on the
// built-in port being free).
uint16_t free_loopback_port();

// A listening socket of "another program" on 127.0.0.1 (AF_INET) or [::1]
// (AF_INET6) at `port` (0: a free one); -1 when it cannot be had. The
// caller closes it.
int listen_loopback(int family, uint16_t port);
// The port a socket is bound to.
uint16_t bound_port(int fd);
// Whether this system has the IPv6 loopback address [::1].
bool has_ipv6_loopback();

}  // namespace talven::testing

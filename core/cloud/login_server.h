// The login's callback server: plain HTTP on the loopback addresses
// 127.0.0.1 and [::1], one port on both, so that "localhost" in the redirect
// address reaches this server whichever address a browser tries first;
// serves the browser's return from the login page.
//
// It reads at most LOGIN_HEAD_LIMIT bytes of a request head and gives a
// client LOGIN_HEAD_TIME to send it, then hangs up on it. Several clients
// may be connected (browsers open spare connections), but requests are
// handed out, and answered, one at a time. Writes never raise SIGPIPE.
//
// Threads: a LoginServer and its requests belong to one thread (the login's
// thread "oauth"); nothing here takes a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/loopback_peer.h"

namespace talven {

inline constexpr size_t LOGIN_HEAD_LIMIT = 16384;
inline constexpr std::chrono::milliseconds LOGIN_HEAD_TIME{2000};

// What the bytes received from a client so far make of its request head.
struct RequestHead {
    enum class State : uint8_t {
        Incomplete,  // no blank line yet, and room for more
        TooLarge,    // LOGIN_HEAD_LIMIT bytes without a blank line: 431
        Malformed,   // complete, but its first line is no request line: 400
        Complete,    // `target` holds the request target
    };
    State state = State::Incomplete;
    std::string target;
};

// The request reader: the head ends at a blank line (CR LF, or LF alone);
// its first line must be "METHOD SP target SP HTTP/x.y".
RequestHead read_request_head(std::string_view received);

// One request whose head was read. Answer it with respond(); a request
// dropped without an answer gets an empty 500 reply.
class LoginRequest {
public:
    LoginRequest(int fd, std::string target);
    LoginRequest(LoginRequest&& other) noexcept;
    LoginRequest& operator=(LoginRequest&&) = delete;
    LoginRequest(const LoginRequest&) = delete;
    ~LoginRequest();

    // The request target as the request line gives it (path and query).
    const std::string& target() const { return target_; }

    // Sends the reply and closes the connection. An empty content type sends
    // no Content-Type header.
    void respond(int status, std::string_view content_type = {}, std::string_view body = {});
    // Sends the browser on to `location` (302, no body) and closes the
    // connection.
    void redirect(std::string_view location);

    // Who owns the client's socket (loopback_peer_owner).
    PeerOwner peer_owner() const;

private:
    int fd_;
    std::string target_;
};

class LoginServer {
public:
    // Listens on 127.0.0.1:`port` and [::1]:`port` (address reuse on, so a
    // port in TIME_WAIT can be bound again; `port` 0 takes a free one for
    // both). Either address held by another program fails it with the
    // system's text; a system without IPv6 loopback gets 127.0.0.1 alone.
    static Result<LoginServer> listen(uint16_t port);

    LoginServer(LoginServer&&) noexcept;
    LoginServer& operator=(LoginServer&&) noexcept;
    ~LoginServer();

    uint16_t port() const;

    // Waits up to `wait` for one complete request head. Nothing: nullopt.
    // The error is the text of a failure to accept connections.
    Result<std::optional<LoginRequest>> next_request(std::chrono::milliseconds wait);

    // Stops listening and hangs up on every waiting client.
    void close();

private:
    struct Impl;
    explicit LoginServer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace talven

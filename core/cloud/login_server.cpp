/*
 * Speaks just enough HTTP/1.1 on non-blocking sockets, driven by poll, to take requests and answer
 * them. After LoginServer::listen has opened the sockets, next_request loops: it expires slow
 * clients, polls, reads the clients that have data and accepts new ones, until one head is
 * complete or the wait runs out. Clients with a partial head stay in Impl::clients between calls,
 * so they progress or time out only while next_request is being called. A complete head leaves
 * that list as a LoginRequest, which owns the socket from then on; closing the server does not
 * touch it.
 */
#include "cloud/login_server.h"

#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/port.h"

namespace talven {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Clients waiting for their head at the same time; more stay in the backlog.
constexpr size_t MAX_CLIENTS = 8;
// Replies are written on the same thread that polls, so this also bounds how long a client with a
// full socket buffer can hold up the others.
constexpr std::chrono::milliseconds SEND_TIME{1000};

const char* reason_phrase(int status) {
    switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 403: return "Forbidden";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 408: return "Request Timeout";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

// Rounds down to whole milliseconds, so 0.6 ms left gives 0. A moment already past also gives 0,
// because poll takes a negative timeout as "wait forever".
int remaining_ms(SteadyClock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Writes the whole text within SEND_TIME; a client that stops reading or
// went away just loses its reply.
void send_all(int fd, std::string_view data) {
    // One deadline for the whole reply, not one per send: if a first wait for buffer space takes
    // 700 ms, the next may take at most 300.
    const auto until = SteadyClock::now() + SEND_TIME;
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it the
        // default action of SIGPIPE would end the process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int left = remaining_ms(until);
            if (left == 0) return;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, left);
            continue;
        }
        return;
    }
}

// Puts head and body into one buffer and ends the sending side. The descriptor stays open: closing
// it is the caller's part. Content-Length is sent for an empty body too, as 0, so the browser does
// not wait for more.
void send_reply(int fd, int status, std::string_view content_type, std::string_view body,
                std::string_view location = {}) {
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", status, reason_phrase(status));
    if (!content_type.empty()) head += fmt::format("Content-Type: {}\r\n", content_type);
    // The page that sent the browser on is nobody's business at the far end.
    if (!location.empty()) head += fmt::format("Location: {}\r\nReferrer-Policy: no-referrer\r\n", location);
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n",
                        body.size());
    head.append(body);
    send_all(fd, head);
    ::shutdown(fd, SHUT_WR);
}

// The target of "METHOD SP target SP HTTP/x.y", the first line of the head.
bool parse_request_line(std::string_view head, std::string& target) {
    size_t eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // For "GET /callback?x=1 HTTP/1.1" the spaces are at 3 and 17, so the target is the 13
    // characters from index 4. The method may be any non-empty word and is not kept. An empty
    // target, a third space or a last word not starting with "HTTP/" makes the line malformed.
    size_t sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return false;
    size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
    if (line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) return false;
    if (line.find(' ', sp2 + 1) != std::string_view::npos) return false;
    target.assign(line.substr(sp1 + 1, sp2 - sp1 - 1));
    return true;
}

}  // namespace

RequestHead read_request_head(std::string_view received) {
    RequestHead head;
    // The blank line is looked for before the size, so a head that ends exactly at the limit still
    // counts as complete. Bytes after the blank line are ignored.
    if (received.find("\r\n\r\n") != std::string_view::npos || received.find("\n\n") != std::string_view::npos) {
        head.state = parse_request_line(received, head.target) ? RequestHead::State::Complete
                                                                : RequestHead::State::Malformed;
    } else if (received.size() >= LOGIN_HEAD_LIMIT) {
        head.state = RequestHead::State::TooLarge;
    }
    return head;
}

namespace {

// The descriptor is a plain number that nothing closes by itself: code that erases a Client must
// close it or hand it on. The deadline is set at accept and not moved when bytes arrive, so
// sending slowly gains no time.
struct Client {
    int fd;
    std::string buf;
    SteadyClock::time_point deadline;
};

}  // namespace

LoginRequest::LoginRequest(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}

// The source gives up the descriptor; otherwise its destructor would send a 500 and close the
// socket that the new object still has to answer on.
LoginRequest::LoginRequest(LoginRequest&& other) noexcept : fd_(other.fd_), target_(std::move(other.target_)) {
    other.fd_ = -1;
}

LoginRequest::~LoginRequest() {
    if (fd_ >= 0) respond(500);
}

// The first answer wins: it sets fd_ to -1, so a later respond or redirect does nothing and the
// destructor sends no 500.
void LoginRequest::respond(int status, std::string_view content_type, std::string_view body) {
    if (fd_ < 0) return;
    send_reply(fd_, status, content_type, body);
    ::close(fd_);
    fd_ = -1;
}

void LoginRequest::redirect(std::string_view location) {
    if (fd_ < 0) return;
    send_reply(fd_, 302, {}, {}, location);
    ::close(fd_);
    fd_ = -1;
}

// Needs the open socket, so ask before answering; afterwards this returns a default PeerOwner.
PeerOwner LoginRequest::peer_owner() const {
    if (fd_ < 0) return {};
    return loopback_peer_owner(fd_);
}

struct LoginServer::Impl {
    std::vector<int> listen_fds;  // 127.0.0.1, then [::1] where the system has it
    uint16_t port = 0;
    std::vector<Client> clients;

    ~Impl() { close_all(); }

    // Later clients move down by one, so after this call index i names the next client.
    void drop_client(size_t i) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    }

    void close_all() {
        for (auto& c : clients) ::close(c.fd);
        clients.clear();
        for (int fd : listen_fds) ::close(fd);
        listen_fds.clear();
    }

    // Accepts what is waiting on one listening socket. Errors that concern
    // only one connection are skipped; anything else is the server's own
    // failure.
    Result<void> accept_waiting(int listen_fd) {
        // The limit is checked before each accept, and both listening sockets share it: with 7
        // clients, one accept on the first leaves none for the second.
        while (clients.size() < MAX_CLIENTS) {
            // accept4 sets the flags itself because on Linux an accepted socket does not inherit
            // them from the listener. read_client needs non-blocking, as it reads until EAGAIN;
            // close-on-exec keeps the connection out of programs the process starts.
            int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                clients.push_back(Client{fd, {}, SteadyClock::now() + LOGIN_HEAD_TIME});
                continue;
            }
            int err = errno;
            switch (err) {
                // Where both names have the same value, a second case label would not compile,
                // hence the #if.
                case EAGAIN:
#if EAGAIN != EWOULDBLOCK
                case EWOULDBLOCK:
#endif
                    return ok_result();
                case EINTR:
                case ECONNABORTED:
                case EPROTO:
                case EPERM:
                    continue;
                default:
                    return fail(os_error_text(err));
            }
        }
        return ok_result();
    }

    // Reads what client i sent. Returns a request once its head is complete.
    std::optional<LoginRequest> read_client(size_t& i) {
        Client& c = clients[i];
        char chunk[4096];
        for (;;) {
            // The buffer never grows past the limit, so this cannot wrap: with 16000 bytes held,
            // at most 384 more are read. A full buffer is then judged Complete, Malformed or
            // TooLarge, never Incomplete.
            size_t room = LOGIN_HEAD_LIMIT - c.buf.size();
            if (room == 0) break;
            ssize_t n = ::recv(c.fd, chunk, std::min(room, sizeof chunk), 0);
            if (n > 0) {
                c.buf.append(chunk, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            // Closed or failed before a full head: nothing to answer.
            drop_client(i);
            return std::nullopt;
        }
        RequestHead head = read_request_head(c.buf);
        switch (head.state) {
            case RequestHead::State::Complete: {
                // Copied first, since erase invalidates c. The socket is not closed here: the
                // LoginRequest takes it over.
                const int fd = c.fd;
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                return LoginRequest(fd, std::move(head.target));
            }
            case RequestHead::State::Malformed: {
                const int fd = c.fd;
                clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
                send_reply(fd, 400, {}, {});
                ::close(fd);
                return std::nullopt;
            }
            case RequestHead::State::TooLarge:
                send_reply(c.fd, 431, {}, {});
                drop_client(i);
                return std::nullopt;
            case RequestHead::State::Incomplete:
                break;
        }
        // Only a client that stays moves the index on; each branch that removed one has left i at
        // its successor.
        ++i;
        return std::nullopt;
    }
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it. A
// moved-from server has no Impl: its port is 0, next_request fails and close does nothing.
LoginServer::LoginServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LoginServer::LoginServer(LoginServer&&) noexcept = default;
LoginServer& LoginServer::operator=(LoginServer&&) noexcept = default;
LoginServer::~LoginServer() = default;

uint16_t LoginServer::port() const { return impl_ ? impl_->port : 0; }

namespace {

// A listening socket on one loopback address, or the errno of the step that
// failed. Address reuse is on, so a port in TIME_WAIT can be bound again.
Result<int, int> listen_on(const sockaddr* addr, socklen_t len) {
    int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail_with(errno);
    int one = 1;
    bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    // [::1] alone: never the IPv4 side of a dual-stack socket.
    if (ok && addr->sa_family == AF_INET6) ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) == 0;
    // The chain stops at the first failing step, so errno below belongs to that step. It is saved
    // before close, which may overwrite it.
    ok = ok && ::bind(fd, addr, len) == 0 && ::listen(fd, 16) == 0;
    if (!ok) {
        int err = errno;
        ::close(fd);
        return fail_with(err);
    }
    return fd;
}

}  // namespace

Result<LoginServer> LoginServer::listen(uint16_t port) {
    auto impl = std::make_unique<Impl>();

    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto fd4 = listen_on(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (!fd4) return fail(os_error_text(fd4.error()));
    // Stored at once, so that Impl's destructor closes the socket on each error return below.
    impl->listen_fds.push_back(fd4.value());
    socklen_t len = sizeof v4;
    // Reads back the port really bound. With port 0 the system may pick 40001, say, and [::1] must
    // then get 40001 as well, not a free port of its own.
    if (::getsockname(fd4.value(), reinterpret_cast<sockaddr*>(&v4), &len) != 0) return fail(os_error_text(errno));
    impl->port = ntohs(v4.sin_port);

    // "localhost" in the redirect address may reach us on either loopback
    // address; whoever held [::1] would get the browser's return. Only a
    // system without IPv6 loopback goes on with 127.0.0.1 alone.
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(impl->port);
    v6.sin6_addr = in6addr_loopback;
    auto fd6 = listen_on(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    if (fd6) {
        impl->listen_fds.push_back(fd6.value());
    } else if (fd6.error() != EAFNOSUPPORT && fd6.error() != EADDRNOTAVAIL) {
        return fail(os_error_text(fd6.error()));
    }
    return LoginServer(std::move(impl));
}

Result<std::optional<LoginRequest>> LoginServer::next_request(std::chrono::milliseconds wait) {
    if (!impl_ || impl_->listen_fds.empty()) return fail(std::string("the login server is closed"));
    Impl& s = *impl_;
    const auto until = SteadyClock::now() + wait;
    for (;;) {
        // Hang up on clients that took too long to send their head.
        const auto now = SteadyClock::now();
        for (size_t i = 0; i < s.clients.size();) {
            if (s.clients[i].deadline <= now) {
                send_reply(s.clients[i].fd, 408, {}, {});
                s.drop_client(i);
            } else {
                ++i;
            }
        }
        // Sleeps until the end of the wait or the nearest client deadline. With a wait of 5000 ms
        // and a client accepted at the start, poll wakes after about 2000 ms, the client gets its
        // 408, and the loop goes on for the remaining 3000.
        auto wake = until;
        for (const auto& c : s.clients) wake = std::min(wake, c.deadline);

        std::vector<pollfd> fds;
        // With a full client list the listeners are polled for errors only; asking for POLLIN
        // would make poll return at once, again and again, for connections that cannot be accepted
        // yet.
        const short accepting = s.clients.size() < MAX_CLIENTS ? POLLIN : 0;
        for (int fd : s.listen_fds) fds.push_back(pollfd{fd, accepting, 0});
        const size_t listening = s.listen_fds.size();
        for (const auto& c : s.clients) fds.push_back(pollfd{c.fd, POLLIN, 0});
        int rc = ::poll(fds.data(), fds.size(), remaining_ms(wake));
        // An interrupted poll counts as a round with nothing ready.
        if (rc < 0 && errno != EINTR) return fail(os_error_text(errno));
        if (rc > 0) {
            for (size_t k = 0; k < listening; ++k) {
                if (fds[k].revents & (POLLERR | POLLNVAL)) return fail(std::string("the login server's socket failed"));
            }
            // Clients first, in the order they connected; those accepted now
            // are looked at in the next round.
            size_t i = 0;
            // k walks the polled snapshot, i the live list. If the first of three clients is
            // dropped, i stays 0 while k moves on, and both name the second. This holds because
            // new clients are appended only after this loop.
            for (size_t k = listening; k < fds.size(); ++k) {
                if (fds[k].revents == 0) {
                    ++i;
                    continue;
                }
                auto req = s.read_client(i);
                // Other clients with data waiting lose nothing: poll reports them again on the
                // next call.
                if (req) return std::optional<LoginRequest>(std::move(*req));
            }
            for (size_t k = 0; k < listening; ++k) {
                if (!(fds[k].revents & POLLIN)) continue;
                auto accepted = s.accept_waiting(fds[k].fd);
                if (!accepted) return fail(accepted.take_error());
            }
        }
        // Checked after the round, so even a wait of 0 polls once and can return a request that is
        // ready.
        if (SteadyClock::now() >= until) return std::optional<LoginRequest>();
    }
}

// Waiting clients are cut off without a reply. Calling it again is harmless, as the lists are
// empty by then, and next_request fails from here on.
void LoginServer::close() {
    if (impl_) impl_->close_all();
}

}  // namespace talven

// A stand-in for the cloud service: a real HTTP server on 127.0.0.1 with an
// ephemeral port. It records every request (method, path, query, headers,
// body) and answers each path from its script.
//
// Adding paths (for instance the login's "/data-api/token", "/data-api/Club"):
// nothing to register in this file. Script the path from the test with
// `reply(path, ...)` / `script(path, {...})` for fixed answers, or with
// `handle(path, fn)` when the answer depends on the request (a form field, a
// bearer header). Any method reaches the same path script; a handler that
// cares checks `req.method`. Point the engine's CloudHosts at `url()` (for
// example `hosts.data_api_base = stub.url("/data-api")`). Unscripted paths
// answer 404 with an empty body and are recorded like the others.
//
// Over TLS: construct it with the PEM files of a server certificate and its
// key (test_tls.h makes a test authority and such a certificate); `url()`
// then starts with "https://".
//
// Threads: the server runs its own threads; every public member may be
// called from any thread. Requests are stamped with `set_clock` (default: a
// steady real clock in ms) so tests on a fake clock can see when they came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace talven::testing {

struct StubRequest {
    std::string method;
    std::string path;  // without the query
    std::string target;  // as sent, with the query
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    int64_t at_ms = 0;

    bool has_header(const std::string& lower_name) const { return headers.count(lower_name) != 0; }
    std::string header(const std::string& lower_name) const;
};

struct StubReply {
    enum class Mode {
        Answer,         // status, headers and body after `delay`
        NeverAnswer,    // holds the request open until the stub stops
        CloseMidReply,  // sends the status line, headers and half the body, then closes
    };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    Mode mode = Mode::Answer;

    static StubReply json(int status, std::string body) {
        StubReply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static StubReply never() {
        StubReply r;
        r.mode = Mode::NeverAnswer;
        return r;
    }
    static StubReply close_mid_reply(int status, std::string body) {
        StubReply r = json(status, std::move(body));
        r.mode = Mode::CloseMidReply;
        return r;
    }
};

class CloudStub {
public:
    using Handler = std::function<StubReply(const StubRequest&)>;

    struct TlsFiles {
        std::string cert;
        std::string key;
    };

    CloudStub();  // listening on return
    explicit CloudStub(TlsFiles tls);  // https, listening on return
    ~CloudStub();
    CloudStub(const CloudStub&) = delete;
    CloudStub& operator=(const CloudStub&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}{suffix}" ("https://" over TLS)
    std::string url(const std::string& suffix = "") const;

    // One reply for every request to `path`.
    void reply(const std::string& path, StubReply r);
    // Replies in turn; the last one repeats.
    void script(const std::string& path, std::vector<StubReply> replies);
    // The reply computed from each request.
    void handle(const std::string& path, Handler handler);

    std::vector<StubRequest> requests() const;
    std::vector<StubRequest> requests(const std::string& path) const;
    size_t count(const std::string& path) const;
    // Waits (bounded, on real time) until `path` has seen `n` requests. The
    // bound only ends a test that would hang, so it allows for a busy machine.
    bool wait_for(const std::string& path, size_t n,
                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

    // The stamp of each request.
    void set_clock(std::function<int64_t()> now_ms);

    // Down for a while: stop() closes the listening socket and lets held
    // requests go; start() listens again on the same port.
    void stop();
    void start();

private:
    size_t count_locked(const std::string& path) const;  // caller holds mu_
    StubReply answer_for(const StubRequest& req);
    void serve(const httplib::Request& req, httplib::Response& res);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::map<std::string, std::vector<StubReply>> scripts_;
    std::map<std::string, size_t> used_;
    std::map<std::string, Handler> handlers_;
    std::vector<StubRequest> requests_;
    std::function<int64_t()> now_ms_;
    bool stopping_ = false;

    int port_ = 0;
    std::optional<TlsFiles> tls_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};

}  // namespace talven::testing

/*
 * Runs an HTTP or HTTPS server on loopback that records each request before working out its reply.
 * The server's threads enter through serve(), which stamps and stores the request, wakes waiting
 * tests, and asks answer_for() for a handler's or a script's reply. One mutex guards the scripts,
 * handlers, records, clock and stop flag, and one condition variable serves both tests waiting for
 * requests and held replies waiting for shutdown. The port survives a stop, so a later start comes
 * back at the same address.
 */
#include "cloud_stub.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace talven::testing {

namespace {

std::string lower(std::string s) {
    // tolower() is undefined for negative values other than EOF, so each char goes through
    // unsigned char first.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Headers the server library adds to a request on its own.
bool is_pseudo_header(const std::string& lower_name) {
    // Expects a name already in lower case; serve() converts it before asking.
    return lower_name == "remote_addr" || lower_name == "remote_port" || lower_name == "local_addr" ||
           lower_name == "local_port";
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// A missing header and an empty one both give an empty string; has_header() tells them apart.
std::string StubRequest::header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

// The clock is set before start(), because a request may be served, and stamped, as soon as the
// server listens.
CloudStub::CloudStub() : now_ms_(steady_ms) { start(); }

CloudStub::CloudStub(TlsFiles tls) : now_ms_(steady_ms), tls_(std::move(tls)) { start(); }

// stop() joins the server thread before the members that its requests use are destroyed.
CloudStub::~CloudStub() { stop(); }

std::string CloudStub::url(const std::string& suffix) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + suffix;
}

void CloudStub::reply(const std::string& path, StubReply r) { script(path, {std::move(r)}); }

// Any handler for the path is dropped, since answer_for() looks at handlers first and would never
// reach the script. Resetting the counter makes a new script begin with its first reply, and an
// empty list makes the path answer 404.
void CloudStub::script(const std::string& path, std::vector<StubReply> replies) {
    std::lock_guard lock(mu_);
    handlers_.erase(path);
    scripts_[path] = std::move(replies);
    used_[path] = 0;
}

// Replaces a script on the same path, so the latest of script() and handle() decides the reply.
void CloudStub::handle(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    scripts_.erase(path);
    handlers_[path] = std::move(handler);
}

std::vector<StubRequest> CloudStub::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<StubRequest> CloudStub::requests(const std::string& path) const {
    std::lock_guard lock(mu_);
    std::vector<StubRequest> out;
    for (const auto& r : requests_)
        if (r.path == path) out.push_back(r);
    return out;
}

size_t CloudStub::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    return count_locked(path);
}

size_t CloudStub::count_locked(const std::string& path) const {
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const StubRequest& r) { return r.path == path; }));
}

// Returns true once the requests are recorded, which happens before they are answered, so the
// client may still be waiting for its reply. False means the limit passed first.
bool CloudStub::wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_locked(path) >= n; });
}

void CloudStub::set_clock(std::function<int64_t()> now_ms) {
    std::lock_guard lock(mu_);
    now_ms_ = std::move(now_ms);
}

StubReply CloudStub::answer_for(const StubRequest& req) {
    Handler handler;
    {
        std::lock_guard lock(mu_);
        auto h = handlers_.find(req.path);
        if (h != handlers_.end()) {
            // Copied so that it can run after the lock is released, even if a test replaces the
            // entry meanwhile.
            handler = h->second;
        } else {
            auto s = scripts_.find(req.path);
            if (s == scripts_.end() || s->second.empty()) {
                StubReply missing = StubReply::json(404, "");
                missing.content_type = "text/plain";
                return missing;
            }
            size_t& used = used_[req.path];
            // The index stops at the last reply: with two replies, requests one and two get
            // indexes 0 and 1, and the third gets min(2, 1) = 1 again. The empty list was ruled
            // out above, so the subtraction cannot wrap.
            StubReply r = s->second[std::min(used, s->second.size() - 1)];
            ++used;
            return r;
        }
    }
    return handler(req);  // outside the lock: a handler may call back into the stub
}

// Recording comes before answering, so requests that are held, delayed or answered with 404 are
// already visible to count() and wait_for().
void CloudStub::serve(const httplib::Request& req, httplib::Response& res) {
    StubRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    for (const auto& [name, value] : req.headers) {
        std::string key = lower(name);
        if (!is_pseudo_header(key)) rec.headers.emplace(std::move(key), value);
    }
    rec.body = req.body;
    {
        std::lock_guard lock(mu_);
        // The clock runs with mu_ held, which keeps stamping and storing in one step. A function
        // given to set_clock() must therefore not call stub members that lock.
        rec.at_ms = now_ms_();
        requests_.push_back(rec);
    }
    cv_.notify_all();

    StubReply r = answer_for(rec);
    if (r.mode == StubReply::Mode::NeverAnswer) {
        std::unique_lock lock(mu_);
        // Holds this server thread until stop() sets the flag; the 503 is then set just to let the
        // request finish.
        cv_.wait(lock, [&] { return stopping_; });
        res.status = 503;
        return;
    }
    if (r.delay.count() > 0) {
        std::unique_lock lock(mu_);
        // stop() cuts the delay short, so a long delay does not hold up shutdown. The reply is
        // then still prepared as usual.
        cv_.wait_for(lock, r.delay, [&] { return stopping_; });
    }
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    if (r.mode == StubReply::Mode::CloseMidReply) {
        // The provider runs after serve() has returned and r is gone, so the lambda shares
        // ownership of the body.
        auto body = std::make_shared<std::string>(r.body);
        // The full size is announced but only half is written: a body of 10 bytes sends 5 and then
        // aborts, which the client sees as a truncated reply.
        res.set_content_provider(body->size(), r.content_type,
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset == 0) sink.write(body->data(), body->size() / 2);
                                     return false;  // abort: the connection closes mid-body
                                 });
        return;
    }
    res.set_content(r.body, r.content_type);
}

// Does nothing when a server already exists. Failure to load the certificate or to bind throws
// before server_ is set, so the stub then still counts as stopped.
void CloudStub::start() {
    if (server_) return;
    {
        std::lock_guard lock(mu_);
        // Cleared before the new server listens; left set after a stop, it would end every delay
        // and held request at once.
        stopping_ = false;
    }
    std::unique_ptr<httplib::Server> server;
    if (tls_) {
        server = std::make_unique<httplib::SSLServer>(tls_->cert.c_str(), tls_->key.c_str());
        if (!server->is_valid()) throw std::runtime_error("stand-in cloud: bad TLS certificate or key");
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // One request per connection: a held keep-alive connection would make
    // stop() wait for its idle time-out.
    server->set_keep_alive_max_count(1);
    auto route = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server->Get(".*", route);
    server->Post(".*", route);
    server->Put(".*", route);
    server->Patch(".*", route);
    server->Delete(".*", route);
    server->Options(".*", route);
    // Only the first start lets the system choose a port. Later ones bind the remembered number,
    // so addresses from url() stay valid across a restart.
    if (port_ == 0) {
        port_ = server->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("stand-in cloud: cannot bind 127.0.0.1");
    } else if (!server->bind_to_port("127.0.0.1", port_)) {
        throw std::runtime_error("stand-in cloud: cannot bind its port again");
    }
    // The thread uses a raw pointer, which stays valid because stop() joins the thread before
    // destroying the server.
    httplib::Server* raw = server.get();
    server_ = std::move(server);
    thread_ = std::thread([raw] { raw->listen_after_bind(); });
    // stop() is a no-op on a server not yet running, so wait for it (for as
    // long as a busy machine may take to start the thread).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!raw->is_running() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order matters: the flag and the wake-up come first, because a request still held in serve()
// would keep the server thread from finishing and block join(). The mutex is released before that,
// since the woken requests need it to go on. Calling this on a stopped stub does nothing.
void CloudStub::stop() {
    if (!server_) return;
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

}  // namespace talven::testing

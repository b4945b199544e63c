/*
 * Keeps one running copy per data folder and passes later starts on to it. A file lock in the
 * folder decides which copy is first; a later copy sends its arguments as JSON over a Unix socket
 * in the same folder and reads back what will become of the window. claim must succeed as First
 * before listen, which relies on the folder descriptor and identity that claim stores. The raise
 * support must also be set before listen, since the listener thread takes a copy. That thread
 * serves the connections one after another and also notices when the folder's path stops naming
 * the claimed folder.
 */
#include "gtk/single_instance.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace talven::gtk {

namespace {

// Begins each answer. Alone it means that the launch was taken but nothing is said about the
// window.
constexpr std::string_view ACK = "ok";
// A longest answer is a few bytes; more is not one of ours.
constexpr size_t MAX_ANSWER_BYTES = 64;
constexpr size_t MAX_TOKEN_BYTES = 256;
// A hand-over is a few arguments; anything longer is not one of ours.
constexpr size_t MAX_LAUNCH_BYTES = 1 << 20;

// Reads errno, so call it straight after the failing call, before another can overwrite it.
std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Never negative, because poll takes a negative timeout as no limit. Fractions are cut off: with
// 0.9 ms left the result is 0 and the deadline counts as reached.
int64_t ms_left(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? left.count() : 0;
}

// Waits for `fd` to be ready for `events` until the deadline.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is worked out anew on each pass, so repeated signals cannot lengthen the
    // wait.
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(ms_left(deadline)));
        // A hang-up or an error on the descriptor also counts as ready; the read or send that
        // follows reports it.
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

// Reads one launch from an accepted connection (closed by the peer's
// shutdown of its writing half), answers it, and closes it.
void serve_connection(int fd, RaiseSupport support, const std::function<void(SecondLaunch)>& on_launch) {
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel supplies the peer's user id, so the peer cannot choose it. A connection from
    // another user is closed before anything is read.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return;
    }
    // One deadline covers the whole request, not each read. Connections are served in turn on the
    // listener thread, so a peer that sends slowly would otherwise keep later copies waiting
    // without end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::string text;
    char buf[4096];
    for (;;) {
        if (!wait_fd(fd, POLLIN, deadline)) {
            ::close(fd);
            return;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // The negative case is tested first, because the cast would turn it into a huge size. The
        // limit is checked before appending: with 1,048,000 bytes held, a further 4,096 would
        // exceed 1,048,576 and the connection is closed.
        if (n < 0 || text.size() + static_cast<size_t>(n) > MAX_LAUNCH_BYTES) {
            ::close(fd);
            return;
        }
        // The end of the stream is the only end mark, as no length is sent ahead. The sender must
        // therefore shut down its writing half.
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Text that does not decode gets no answer; the sender then sees an empty reply and tries
    // again until its own deadline.
    auto launch = decode_launch(text);
    if (launch.ok()) {
        // MSG_NOSIGNAL: a peer that gave up must not kill the running copy.
        std::string answer = encode_answer(window_forward_for(support, !launch->token.empty()));
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
    // Runs after the answer and the close, so the sender does not wait for the window. The answer
    // thus tells what is expected from the desktop's support and the token, not what was observed.
    if (launch.ok()) on_launch(std::move(launch).value());
}

}  // namespace

// Accepts 1 to 256 characters of printable ASCII, space included. Bytes from 0x80 up fail whether
// char is signed or not: they are either negative and below 0x20, or above 0x7e.
bool valid_activation_token(std::string_view token) {
    if (token.empty() || token.size() > MAX_TOKEN_BYTES) return false;
    for (char c : token) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

// The token matters for WithToken alone: with one the answer is Brought, without one it is Asked.
// OnRequest needs no token, and with Never a token does not help.
WindowForward window_forward_for(RaiseSupport support, bool has_token) {
    switch (support) {
        case RaiseSupport::OnRequest:
            return WindowForward::Brought;
        case RaiseSupport::WithToken:
            return has_token ? WindowForward::Brought : WindowForward::Asked;
        case RaiseSupport::Never:
            break;
    }
    return WindowForward::NotPossible;
}

// Brought, for example, becomes "ok", a line feed and "front". The words must match those in
// decode_answer.
std::string encode_answer(WindowForward forward) {
    std::string answer(ACK);
    switch (forward) {
        case WindowForward::Brought:
            return answer + "\nfront";
        case WindowForward::Asked:
            return answer + "\nasked";
        case WindowForward::NotPossible:
            return answer + "\nbehind";
        case WindowForward::Unknown:
            break;
    }
    return answer;
}

// The whole text must match. A cut-off word such as "fro" after the line feed gives nullopt, which
// the sender treats as no answer.
std::optional<WindowForward> decode_answer(std::string_view text) {
    if (text == ACK) return WindowForward::Unknown;
    for (auto [word, forward] : {std::pair{"front", WindowForward::Brought}, std::pair{"asked", WindowForward::Asked},
                                 std::pair{"behind", WindowForward::NotPossible}}) {
        if (text == std::string(ACK) + "\n" + word) return forward;
    }
    return std::nullopt;
}

// An empty token is left out, because decode_launch refuses a token that is present but empty.
// Arguments and paths may hold bytes that are not UTF-8; these are replaced, where the default
// would throw.
std::string encode_launch(const SecondLaunch& launch) {
    nlohmann::json j{{"args", launch.args}, {"cwd", launch.cwd}};
    if (!launch.token.empty()) j["token"] = launch.token;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<SecondLaunch> decode_launch(const std::string& text) {
    // With exceptions turned off, a syntax error gives a discarded value, which is not an object
    // and so fails the same test as a wrong shape. Each key is checked for presence before its
    // type is read.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("args") || !j["args"].is_array() || !j.contains("cwd") ||
        !j["cwd"].is_string()) {
        return fail("not a hand-over");
    }
    SecondLaunch launch;
    for (const auto& a : j["args"]) {
        if (!a.is_string()) return fail("not a hand-over");
        launch.args.push_back(a.get<std::string>());
    }
    launch.cwd = j["cwd"].get<std::string>();
    // A missing token is fine and stays empty, but a malformed one refuses the whole launch.
    // Callers can thus rely on a token that is either empty or valid.
    if (j.contains("token")) {
        if (!j["token"].is_string() || !valid_activation_token(j["token"].get<std::string>())) {
            return fail("not a hand-over");
        }
        launch.token = j["token"].get<std::string>();
    }
    return launch;
}

SingleInstance::SingleInstance(std::filesystem::path data_folder, std::string identifier)
    : folder_(std::move(data_folder)), identifier_(std::move(identifier)) {}

SingleInstance::~SingleInstance() {
    // The lock and the socket stay for the life of the process; the
    // listener thread uses listen_fd_ until the end.
}

// Needs folder_fd_ open for the long form. On Linux sun_path holds 108 bytes including the final
// zero: a path of 107 characters is used as it is, one of 108 goes through /proc/self/fd. The two
// copies may have different descriptor numbers and still reach the same socket file.
Result<sockaddr_un> SingleInstance::socket_address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = (folder_ / (identifier_ + ".sock")).string();
    // Too long for a socket address: the same file through the folder's
    // descriptor, which the process holds.
    if (p.size() >= sizeof(addr.sun_path)) p = fmt::format("/proc/self/fd/{}/{}.sock", folder_fd_, identifier_);
    if (p.size() >= sizeof(addr.sun_path)) return fail("the socket path is too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

Result<SingleInstance::Outcome> SingleInstance::claim(const SecondLaunch& launch, std::chrono::milliseconds wait) {
    // Held from here on, so that the permission check, the lock file and the socket clean-up
    // concern this very folder even if its path is renamed meanwhile.
    folder_fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd_ < 0) return fail(sys_error(folder_.c_str()));
    struct stat st {};
    if (::fstat(folder_fd_, &st) != 0) return fail(sys_error(folder_.c_str()));
    // No permission bit for group or others may be set: mode 0700 passes, while 0750 leaves 050
    // and is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("{} is not a private folder of this user", folder_.string()));
    }
    const std::string lock_name = identifier_ + ".lock";
    const std::filesystem::path lock_path = folder_ / lock_name;
    // A symbolic link in place of the lock file is refused. The file's mere existence means
    // nothing, since it stays behind after an exit; the lock on it counts.
    lock_fd_ = ::openat(folder_fd_, lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return fail(sys_error(lock_path.c_str()));
    for (;;) {
        // The kernel drops this lock when the process ends, even after a crash, so no stale lock
        // has to be cleared. The descriptor closes on exec and does not pass the lock to started
        // programs.
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
            // The folder may have been replaced between the open and the
            // lock: a lock on a folder the path no longer names keeps no
            // later copy out.
            identity_ = FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
            if (folder_identity(folder_) != identity_) {
                return fail(fmt::format("the data folder {} was replaced while it was claimed", folder_.string()));
            }
            return Outcome::First;
        }
        if (errno == EINTR) continue;
        // Only EWOULDBLOCK means that another copy holds the lock. Other errors return with
        // held_elsewhere_ still false, so the caller can tell the two apart.
        if (errno != EWOULDBLOCK) return fail(sys_error(lock_path.c_str()));
        break;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
    // Set before the hand-over, so that the caller knows of the other copy even when that copy
    // does not answer.
    held_elsewhere_ = true;
    auto handed = hand_over(launch, wait);
    if (!handed.ok()) return fail(handed.error());
    return Outcome::HandedOver;
}

Result<void> SingleInstance::hand_over(const SecondLaunch& launch, std::chrono::milliseconds wait) {
    auto addr = socket_address();
    if (!addr.ok()) return fail(addr.error());
    // Covers all the tries together, each with its connecting, sending and waiting for the answer.
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::string text = encode_launch(launch);
    // The running copy may still be starting and not listen yet: retry
    // the connection until the deadline.
    for (;;) {
        // Each try takes a fresh socket and sends the whole text from the start, since the one
        // before may have failed half-way.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(sys_error("socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
            size_t sent = 0;
            bool ok = true;
            // send may take only part of the text, so the loop goes on from what was accepted.
            while (sent < text.size()) {
                if (!wait_fd(fd, POLLOUT, deadline)) {
                    ok = false;
                    break;
                }
                ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    ok = false;
                    break;
                }
                sent += static_cast<size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // The running copy closes the connection after its answer.
            std::string reply;
            char buf[MAX_ANSWER_BYTES];
            bool ended = false;
            // Reads until the peer closes. The longest valid answer, "ok", a line feed and
            // "behind", is 9 bytes, so a reply that grows past 64 is given up.
            while (ok && !ended && reply.size() <= MAX_ANSWER_BYTES && wait_fd(fd, POLLIN, deadline)) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                if (n == 0) ended = true;
                reply.append(buf, static_cast<size_t>(n));
            }
            ::close(fd);
            // The close must have been seen as well. If just the "ok" of a longer answer had
            // arrived before the deadline, it would decode as Unknown and the statement about the
            // window would be lost.
            if (ok && ended) {
                if (auto forward = decode_answer(reply)) {
                    forwarded_ = *forward;
                    return {};
                }
            }
        } else {
            ::close(fd);
        }
        // Checked after a try, so even a wait of zero makes one attempt. The pause below keeps the
        // loop from spinning, as connecting to a missing socket fails at once.
        if (ms_left(deadline) == 0) return fail("the running Talven App did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Result<void> SingleInstance::listen(std::function<void(SecondLaunch)> on_launch,
                                    std::function<void()> on_folder_replaced) {
    const std::string name = identifier_ + ".sock";
    std::filesystem::path path = folder_ / name;
    auto addr = socket_address();
    if (!addr.ok()) return fail(addr.error());
    // Only the holder of the lock gets here, so a socket file is a leftover.
    ::unlinkat(folder_fd_, name.c_str(), 0);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return fail(sys_error("socket"));
    // bind creates the socket file with the permissions that the umask leaves, here the owner's
    // alone. The umask belongs to the whole process, so it is put back directly afterwards.
    mode_t old = ::umask(0077);
    int bound = ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    ::umask(old);
    if (bound != 0 || ::listen(listen_fd_, 8) != 0) return fail(sys_error(path.c_str()));
    // The folder's parent is watched for a removal or a move of the folder's
    // name (the folder itself reports its removal only once this copy lets
    // go of it); nothing wakes this thread otherwise.
    int watch_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::filesystem::path parent = folder_.parent_path();
    if (watch_fd >= 0 && ::inotify_add_watch(watch_fd, parent.c_str(),
                                             IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
        ::close(watch_fd);
        watch_fd = -1;
    }
    // Without the watch only the notice of a replaced folder is lost; later copies are still
    // served.
    if (watch_fd < 0) std::fprintf(stderr, "Talven App: can't watch the data folder: %s\n", std::strerror(errno));
    int fd = listen_fd_;
    try {
        // The closure holds copies and no pointer to this object, so the detached thread does not
        // depend on its lifetime. A change of raise_support_ after this point does not reach it.
        std::thread([fd, watch_fd, support = raise_support_, folder = folder_, name = folder_.filename().string(), identity = identity_,
                     on_launch = std::move(on_launch),
                     on_folder_replaced = std::move(on_folder_replaced)] {
            pthread_setname_np(pthread_self(), "instance");
            bool watching = watch_fd >= 0;
            // Also looked at once before the first event: the folder may have
            // gone between the claim and the watch.
            bool look = watching;
            for (;;) {
                // Comparing identities, not just existence, also catches a new folder made under
                // the old name. The callback runs at most once: watching ends here, and only watch
                // events can set look again.
                if (look && folder_identity(folder) != identity) {
                    // (A folder moved away and back again is still this copy's.)
                    watching = false;
                    ::close(watch_fd);
                    // An exception that left the thread function would end the whole process.
                    try {
                        if (on_folder_replaced) on_folder_replaced();
                    } catch (...) {
                    }
                }
                look = false;
                // poll skips an entry whose descriptor is negative and reports no events for it,
                // so without a watch this waits for connections alone.
                pollfd fds[2] = {{fd, POLLIN, 0}, {watching ? watch_fd : -1, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents & POLLIN) {
                    alignas(inotify_event) char events[4096];
                    ssize_t n;
                    // The watch descriptor does not block, so this empties the queue and stops
                    // when read finds nothing more.
                    while ((n = ::read(watch_fd, events, sizeof events)) > 0) {
                        for (ssize_t at = 0; at < n;) {
                            const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                            // Records vary in length: a 16-byte header and then e->len bytes of
                            // name with padding. An event with 16 name bytes moves the position on
                            // by 32.
                            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                            // The parent itself gone or moved, or the folder's name.
                            if ((e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_Q_OVERFLOW)) ||
                                (e->len && name == e->name)) {
                                // An event only asks for a look; the comparison at the top of the
                                // loop decides. A queue overflow counts too, since the event that
                                // mattered may be among those lost, while changes to other names
                                // in the parent are ignored.
                                look = true;
                            }
                        }
                    }
                    // Goes back for the check first. A connection that is already waiting is not
                    // lost, because the next poll reports it again.
                    continue;
                }
                if (!(fds[0].revents & POLLIN)) continue;
                int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn < 0) {
                    // These errors concern one attempt or one peer that went away, not the
                    // listening socket, so the loop goes on.
                    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
                    return;
                }
                // A failure while serving one launch, such as running out of memory, must not end
                // the thread that serves the next.
                try {
                    serve_connection(conn, support, on_launch);
                } catch (...) {
                }
            }
        }).detach();
    } catch (const std::exception& e) {
        return fail(std::string("couldn't start the thread for later copies: ") + e.what());
    }
    return {};
}

}  // namespace talven::gtk

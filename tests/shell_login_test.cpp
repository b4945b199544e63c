// The browser login started through the dispatcher, with the shell's own
// services: the Shell's opener is given a private page that forwards to the
// address, and the outcome arrives as one "auth" event at the (fake) window.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "cloud/login.h"
#include "cloud_auth_stub.h"
#include "cloud_stub.h"
#include "shell/login_page.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;

constexpr const char* CLIENT_ID = "5d1c2b3a-0000-4000-8000-00000000abcd";

// Where the page sends the browser, by each of its three ways, which
// must agree.
std::string forwarded_to(const std::filesystem::path& file) {
    const std::string html = read_file(file);
    auto unescape = [](std::string t) {
        for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
            for (size_t at; (at = t.find(from)) != std::string::npos;) t.replace(at, std::strlen(from), to);
        }
        return t;
    };
    std::smatch link, refresh, script;
    EXPECT_TRUE(std::regex_search(html, link, std::regex("<a href=\"([^\"]*)\">")));
    EXPECT_TRUE(std::regex_search(html, refresh, std::regex("http-equiv=\"refresh\" content=\"0; url=([^\"]*)\"")));
    EXPECT_TRUE(std::regex_search(html, script, std::regex("<script>location.replace\\((\"[^<]*\")\\);</script>")));
    if (link.empty() || refresh.empty() || script.empty()) return {};
    EXPECT_EQ(unescape(refresh[1]), unescape(link[1]));
    EXPECT_EQ(json::parse(script[1].str()).get<std::string>(), unescape(link[1]));
    return unescape(link[1]);
}

class ShellLoginTest : public ::testing::Test, public ShellFixture {
protected:
    ShellLoginTest() {
        AuthServices& s = state->auth->services;
        s.hosts.authorize_url = stub.url("/login/authorize");
        s.hosts.data_api_base = stub.url("/data-api");
        s.hosts.oauth_client_id = CLIENT_ID;
        s.login_port = port;
        auth.redirect_uri = "http://localhost:" + std::to_string(port) + "/callback";
        auth.set_club_list("item_id,name\nc1,Harbour Runners\n");
    }

    // Starts a login through the dispatcher; returns its state parameter.
    std::string start() {
        Answer a = call("login_start");
        EXPECT_TRUE(a.ok) << a.text;
        if (!a.ok) return {};
        const std::string url = json::parse(a.text).get<std::string>();
        page_file = page_of(shell->opened_links().back());
        EXPECT_EQ(forwarded_to(page_file), url);
        const std::string query = url.substr(url.find('?') + 1);
        auth.set_challenge(query_param(query, "code_challenge").value_or(""));
        return query_param(query, "state").value_or("");
    }

    // The page file an opened link names: a new file in the private folder.
    std::filesystem::path page_of(const std::string& link) {
        const std::string prefix = "file://" + pages.string() + "/login-";
        EXPECT_EQ(link.rfind(prefix, 0), 0u) << link;
        return link.substr(7);
    }


    CloudStub stub;
    AuthStub auth{stub, "/data-api", CLIENT_ID};
    const uint16_t port = free_loopback_port();
    const std::filesystem::path pages = fx.dir.path() / "login-pages";
    std::filesystem::path page_file;
};

TEST_F(ShellLoginTest, LoginThroughTheDispatcherEndsInOneAuthEvent) {
    const std::string state_param = start();
    BrowserReply page = browser_get("http://127.0.0.1:" + std::to_string(port) + "/callback?code=" + auth.code +
                                    "&state=" + state_param);
    EXPECT_EQ(page.status, 200) << page.error;
    ASSERT_TRUE(shell->wait_for_events("auth", 1));
    auto events = shell->events_named("auth");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload,
              R"({"clubs":[{"name":"Harbour Runners","uuid":"c1"}],"state":"done","user":{"email":"ann@example.org","name":"Ann Runner"}})");
    EXPECT_TRUE(state->auth->login_session.has_value());
    // The page went with the login; its folder stays the user's alone.
    EXPECT_FALSE(std::filesystem::exists(page_file));
    EXPECT_EQ(std::filesystem::status(pages).permissions(), std::filesystem::perms::owner_all);
    // The ended login's cancel sends nothing more.
    EXPECT_EQ(call("login_cancel"), ok_answer("null"));
    EXPECT_EQ(shell->events_named("auth").size(), 1u);
}

TEST_F(ShellLoginTest, NewLoginCancelsTheWaitingOneThroughTheRuntime) {
    start();
    const std::filesystem::path first = page_file;
    struct stat st {};
    ASSERT_EQ(::stat(first.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    start();
    ASSERT_TRUE(shell->wait_for_events("auth", 1));
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(first); }, std::chrono::seconds(60)));
    EXPECT_TRUE(std::filesystem::exists(page_file));
    EXPECT_EQ(shell->events_named("auth")[0].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(call("login_forget"), ok_answer("null"));
    ASSERT_TRUE(shell->wait_for_events("auth", 2));
    EXPECT_EQ(shell->events_named("auth")[1].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(shell->events_named("auth").size(), 2u);
}

TEST(LoginPage, ForwardsToTheAddressWhateverItHolds) {
    TempDir dir;
    const std::string hostile = "https://login.example/a?x=\"'<b>&y=</script><script>alert(1)</script>&z=\u2028\\";
    for (const std::string& url : {std::string("https://login.example/authorize?a=1&b=2"), hostile}) {
        SCOPED_TRACE(url);
        auto page = ForwardingPage::write(dir.path() / "pages", url);
        ASSERT_TRUE(page.ok()) << page.error();
        EXPECT_EQ(forwarded_to((*page)->path()), url);
        const std::string html = read_file((*page)->path());
        EXPECT_EQ(html.find("</script>"), html.rfind("</script>"));  // only the page's own
        EXPECT_EQ(html.find("<b>"), std::string::npos);
    }
}

TEST(LoginPage, TheRuntimeFolderOnlyWhenItIsThisUsersAlone) {
    TempDir dir;
    const auto fallback = dir.path() / "data" / "login";
    const auto own = dir.path() / "own", open = dir.path() / "open", link = dir.path() / "link";
    std::filesystem::create_directory(own);
    std::filesystem::permissions(own, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    std::filesystem::create_directory_symlink(own, link);
    const struct {
        std::optional<std::string> runtime;
        std::filesystem::path folder;
    } cases[] = {
        {std::nullopt, fallback},
        {"", fallback},
        {"relative/run", fallback},
        {(dir.path() / "gone").string(), fallback},
        {open.string(), fallback},  // as another user's, open to all, would be
        {link.string(), fallback},
        {own.string(), own / "net.talven.app"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runtime.value_or("(unset)"));
        EXPECT_EQ(login_page_folder(c.runtime ? c.runtime->c_str() : nullptr, "net.talven.app", fallback), c.folder);
    }
    // A page goes only into a folder itself, never through a link to one.
    auto refused = ForwardingPage::write(link, "https://login.example/");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), link.string() + " is not a private folder of this user");
    EXPECT_TRUE(std::filesystem::is_empty(own));
}

// Every process's arguments, as any local user may read them, gathered
// until stopped.
class ArgumentWatcher {
public:
    ArgumentWatcher() : thread_([this] { watch(); }) {}
    ~ArgumentWatcher() { stop(); }
    void stop() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::set<std::string> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    bool saw(const std::string& part) const {
        std::lock_guard lock(mu_);
        for (const auto& args : seen_) {
            if (args.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    // A process may end while its arguments are read; what could be read is
    // kept and the rest is skipped (a stream would throw on the failed read).
    static std::string read_cmdline(const std::filesystem::path& path) {
        std::string args;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return args;
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) args.append(buf, static_cast<size_t>(n));
        ::close(fd);
        return args;
    }

    void watch() {
        while (!done_) {
            std::error_code ec;
            for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
                std::string args = read_cmdline(it->path() / "cmdline");
                if (args.empty()) continue;
                std::replace(args.begin(), args.end(), '\0', ' ');
                std::lock_guard lock(mu_);
                seen_.insert(std::move(args));
            }
        }
    }

    std::atomic<bool> done_{false};
    mutable std::mutex mu_;
    std::set<std::string> seen_;
    std::thread thread_;
};

// The desktop's opener, as "xdg-open" first on PATH, and the browser it
// starts: a curl that reads the page's address as the browser's own page
// would (from the file, not its arguments) and follows it to the callback.
// The opener waits for `go` so the watcher is sure to see it running; at
// most a minute, so a test that dies first leaves no opener looping.
class ScriptedBrowser {
public:
    explicit ScriptedBrowser(const std::filesystem::path& dir) : go(dir / "go"), reached(dir / "reached.html") {
        const auto script = dir / "xdg-open";
        std::ofstream(script) << "#!/bin/sh\n"
                                 "n=0; while [ ! -e '" << go.string() << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                 "page=\"${1#file://}\"\n"
                                 "address=$(sed -n 's/.*<a href=\"\\([^\"]*\\)\".*/\\1/p' \"$page\" | sed 's/&amp;/\\&/g')\n"
                                 "printf 'url = \"%s\"\\n' \"$address\" | curl -sS -L --max-time 60 -o '"
                              << reached.string() << "' -K -\n";
        ::chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        old_path_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
    }
    ~ScriptedBrowser() { ::setenv("PATH", old_path_.c_str(), 1); }

    const std::filesystem::path go, reached;

private:
    std::string old_path_;
};

TEST_F(ShellLoginTest, NoProcessesArgumentsHoldTheStateOrTheChallengeYetTheBrowserLogsIn) {
    // The stand-in's authorization page sends the browser back with a code
    // for the challenge and state it was given.
    std::vector<std::string> authorize_targets;
    std::mutex mu;
    stub.handle("/login/authorize", [&](const StubRequest& req) {
        const std::string query = req.target.substr(req.target.find('?') + 1);
        {
            std::lock_guard lock(mu);
            authorize_targets.push_back(req.target);
        }
        auth.set_challenge(query_param(query, "code_challenge").value_or(""));
        StubReply r = StubReply::json(302, "");
        r.headers.push_back({"Location", auth.redirect_uri + "?code=" + auth.code + "&state=" +
                                             query_param(query, "state").value_or("")});
        return r;
    });
    TempDir bin;
    ScriptedBrowser browser(bin.path());
    shell->use_desktop_opener(true);
    ArgumentWatcher watcher;

    Answer a = call("login_start");
    ASSERT_TRUE(a.ok) << a.text;
    const std::string url = json::parse(a.text).get<std::string>();
    const std::string query = url.substr(url.find('?') + 1);
    const std::string state_param = query_param(query, "state").value_or("");
    const std::string challenge = query_param(query, "code_challenge").value_or("");
    ASSERT_FALSE(state_param.empty());
    ASSERT_FALSE(challenge.empty());
    const std::string link = shell->opened_links().back();
    page_file = page_of(link);

    // The opener runs with the page's path, and nothing else, in its arguments.
    ASSERT_TRUE(wait_until([&] { return watcher.saw("xdg-open " + link); }, std::chrono::seconds(60)));
    std::ofstream(browser.go) << "";
    ASSERT_TRUE(shell->wait_for_events("auth", 1, std::chrono::seconds(60)));
    watcher.stop();
    EXPECT_EQ(shell->events_named("auth")[0].payload,
              R"({"clubs":[{"name":"Harbour Runners","uuid":"c1"}],"state":"done","user":{"email":"ann@example.org","name":"Ann Runner"}})");
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(authorize_targets.size(), 1u);
        EXPECT_EQ(stub.url("") + authorize_targets[0], url);
    }
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(browser.reached); }, std::chrono::seconds(60)));
    EXPECT_FALSE(std::filesystem::exists(page_file));

    for (const auto& args : watcher.seen()) {
        EXPECT_EQ(args.find(state_param), std::string::npos) << args;
        EXPECT_EQ(args.find(challenge), std::string::npos) << args;
    }
}

}  // namespace
}  // namespace talven::testing

// The browser login started through the dispatcher, with the shell's own
// services: the Shell's opener is given the login's one-time start address,
// and the outcome arrives as one "auth" event at the (fake) window.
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
#include "shell/stale_login_pages.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;

constexpr const char* CLIENT_ID = "5d1c2b3a-0000-4000-8000-00000000abcd";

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
        const json answer = json::parse(a.text);
        EXPECT_EQ(answer.at("openError"), nullptr);
        const std::string url = answer.at("url").get<std::string>();
        start_address = shell->opened_links().back();
        EXPECT_TRUE(start_address.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << start_address;
        const std::string query = url.substr(url.find('?') + 1);
        auth.set_challenge(query_param(query, "code_challenge").value_or(""));
        return query_param(query, "state").value_or("");
    }


    CloudStub stub;
    AuthStub auth{stub, "/data-api", CLIENT_ID};
    const uint16_t port = free_loopback_port();
    std::string start_address;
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
    // The ended login's cancel sends nothing more.
    EXPECT_EQ(call("login_cancel"), ok_answer("null"));
    EXPECT_EQ(shell->events_named("auth").size(), 1u);
}

TEST_F(ShellLoginTest, NewLoginCancelsTheWaitingOneThroughTheRuntime) {
    start();
    const std::string first = start_address;
    start();
    EXPECT_NE(start_address, first);
    ASSERT_TRUE(shell->wait_for_events("auth", 1));
    EXPECT_EQ(shell->events_named("auth")[0].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(call("login_forget"), ok_answer("null"));
    ASSERT_TRUE(shell->wait_for_events("auth", 2));
    EXPECT_EQ(shell->events_named("auth")[1].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(shell->events_named("auth").size(), 2u);
}

// The desktop's opener failing, or missing from PATH: the login waits all
// the same, and its answer says why no browser opened, for the page to show.
TEST_F(ShellLoginTest, AnOpenerThatFailsOrIsMissingIsToldToThePage) {
    TempDir bin;
    std::ofstream(bin.path() / "xdg-open") << "#!/bin/sh\nexit 3\n";
    ::chmod((bin.path() / "xdg-open").c_str(), 0755);
    std::filesystem::create_directory(bin.path() / "empty");
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    shell->use_desktop_opener(true);
    const struct {
        std::filesystem::path path;
        const char* error;
    } cases[] = {
        {bin.path(), "xdg-open exited with code 3"},
        {bin.path() / "empty", "couldn't start xdg-open (No such file or directory)"},
    };
    size_t n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        ::setenv("PATH", c.path.c_str(), 1);
        Answer a = call("login_start");
        ::setenv("PATH", old_path.c_str(), 1);
        ASSERT_TRUE(a.ok) << a.text;
        const json answer = json::parse(a.text);
        EXPECT_EQ(answer.at("openError"), c.error);
        EXPECT_TRUE(answer.at("url").get<std::string>().starts_with(stub.url("/login/authorize?"))) << a.text;
        EXPECT_TRUE(state->auth->login.has_value());
        EXPECT_EQ(call("login_cancel"), ok_answer("null"));
        ASSERT_TRUE(shell->wait_for_events("auth", ++n));
        EXPECT_EQ(shell->events_named("auth")[n - 1].payload, R"({"state":"cancelled"})");
    }
}

// What an earlier version left of its pages goes at start, but only from
// folders of this user's alone, and nothing else with them.
TEST(StaleLoginPages, RemovedFromTheirFoldersAtStart) {
    TempDir dir;
    namespace fs = std::filesystem;
    const fs::path runtime = dir.path() / "run", data = dir.path() / "data";
    auto make = [](const fs::path& folder, fs::perms perms, std::initializer_list<const char*> names) {
        fs::create_directories(folder);
        for (const char* n : names) std::ofstream(folder / n) << "<!DOCTYPE html>";
        fs::permissions(folder, perms);
    };
    make(runtime, fs::perms::owner_all, {});
    make(runtime / "net.talven.app", fs::perms::owner_all, {"login-a1B2c3.html", "login-Zz9900.html"});
    make(data / "login", fs::perms::owner_all, {"login-q7w8e9.html", "notes.txt", "login-.html"});
    const fs::path open = dir.path() / "open-run";
    make(open, fs::perms::all, {});
    make(open / "net.talven.app", fs::perms::owner_all, {"login-a1B2c3.html"});

    remove_stale_login_pages(runtime.c_str(), "net.talven.app", data);
    EXPECT_FALSE(fs::exists(runtime / "net.talven.app"));
    EXPECT_TRUE(fs::exists(runtime));
    EXPECT_FALSE(fs::exists(data / "login" / "login-q7w8e9.html"));
    EXPECT_TRUE(fs::exists(data / "login" / "notes.txt"));
    EXPECT_TRUE(fs::exists(data / "login" / "login-.html"));

    // A runtime folder open to others is not this user's to clean.
    remove_stale_login_pages(open.c_str(), "net.talven.app", data);
    EXPECT_TRUE(fs::exists(open / "net.talven.app" / "login-a1B2c3.html"));
    // Nothing there at all, and no runtime folder: nothing to do.
    remove_stale_login_pages(nullptr, "net.talven.app", dir.path() / "elsewhere");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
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

// A desktop of the test's own for the real "xdg-open": its XDG config and
// data folders give http and https to a browser stand-in and text/html to
// an editor stand-in, which records being called. The browser refuses, as a
// sandboxed one does, a file:// path in a hidden folder, in /run/user or in
// /tmp, and otherwise follows the address to its end, its last page kept in
// `reached`. It waits for `go` first (at most a minute, so a test that dies
// first leaves nothing looping), so the watcher is sure to see it running.
class ScriptedDesktop {
public:
    explicit ScriptedDesktop(const std::filesystem::path& dir)
        : browser(dir / "browser"),
          go(dir / "go"),
          reached(dir / "reached.html"),
          refused(dir / "refused"),
          editor_calls(dir / "editor-calls") {
        namespace fs = std::filesystem;
        fs::create_directories(dir / "config");
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "system");
        std::ofstream(browser) << "#!/bin/sh\n"
                                  "n=0; while [ ! -e '" << go.string() << "' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
                                  "case \"$1\" in file://*/.*|file:///run/user/*|file:///tmp/*)\n"
                                  "  echo \"$1\" >> '" << refused.string() << "'; exit 0;;\n"
                                  "esac\n"
                                  "exec curl -sS -L --max-time 60 -o '" << reached.string() << "' \"$1\"\n";
        const fs::path editor = dir / "editor";
        std::ofstream(editor) << "#!/bin/sh\necho \"$@\" >> '" << editor_calls.string() << "'\n";
        for (const fs::path& p : {browser, editor}) ::chmod(p.c_str(), 0755);
        std::ofstream(dir / "data" / "applications" / "test-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Browser\nExec=" << browser.string()
            << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
        std::ofstream(dir / "data" / "applications" / "test-editor.desktop")
            << "[Desktop Entry]\nType=Application\nName=Editor\nExec=" << editor.string() << " %f\nMimeType=text/html;\n";
        std::ofstream(dir / "config" / "mimeapps.list") << "[Default Applications]\n"
                                                           "x-scheme-handler/http=test-browser.desktop\n"
                                                           "x-scheme-handler/https=test-browser.desktop\n"
                                                           "text/html=test-editor.desktop\n";
        set("XDG_CONFIG_HOME", (dir / "config").string());
        set("XDG_CONFIG_DIRS", (dir / "system").string());
        set("XDG_DATA_HOME", (dir / "data").string());
        set("XDG_DATA_DIRS", (dir / "system").string());
        set("DISPLAY", ":93");  // the opener only asks whether there is one
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "WAYLAND_DISPLAY", "BROWSER"}) {
            set(name, std::nullopt);
        }
    }
    ~ScriptedDesktop() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }

    const std::filesystem::path browser, go, reached, refused, editor_calls;

private:
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class DesktopLoginTest : public ShellLoginTest {
protected:
    DesktopLoginTest() {
        // The stand-in's authorization page sends the browser back with a
        // code for the challenge and state it was given.
        stub.handle("/login/authorize", [this](const StubRequest& req) {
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
        shell->use_desktop_opener(true);
    }

    // Starts the login and waits until the browser stand-in runs with the
    // start address; the state and challenge come from the command's answer.
    void start_on_desktop() {
        Answer a = call("login_start");
        ASSERT_TRUE(a.ok) << a.text;
        const json answer = json::parse(a.text);
        EXPECT_EQ(answer.at("openError"), nullptr);
        url = answer.at("url").get<std::string>();
        const std::string query = url.substr(url.find('?') + 1);
        state_param = query_param(query, "state").value_or("");
        challenge = query_param(query, "code_challenge").value_or("");
        ASSERT_FALSE(state_param.empty());
        ASSERT_FALSE(challenge.empty());
        start_address = shell->opened_links().back();
        ASSERT_TRUE(start_address.starts_with("http://127.0.0.1:" + std::to_string(port) + "/")) << start_address;
        ASSERT_TRUE(wait_until([&] { return watcher.saw(desktop.browser.string() + " " + start_address); },
                               std::chrono::seconds(60)));
        EXPECT_TRUE(watcher.saw("xdg-open " + start_address));
    }

    void expect_no_secret_in_any_arguments() {
        watcher.stop();
        for (const auto& args : watcher.seen()) {
            EXPECT_EQ(args.find(state_param), std::string::npos) << args;
            EXPECT_EQ(args.find(challenge), std::string::npos) << args;
        }
        EXPECT_FALSE(std::filesystem::exists(desktop.editor_calls)) << read_file(desktop.editor_calls);
        EXPECT_FALSE(std::filesystem::exists(desktop.refused)) << read_file(desktop.refused);
    }

    TempDir bin;
    ScriptedDesktop desktop{bin.path()};
    ArgumentWatcher watcher;
    std::mutex mu;
    std::vector<std::string> authorize_targets;
    std::string url, state_param, challenge;
};

TEST_F(DesktopLoginTest, TheBrowserLogsInAndNoProcessesArgumentsHoldTheStateOrTheChallenge) {
    start_on_desktop();
    std::ofstream(desktop.go) << "";
    ASSERT_TRUE(shell->wait_for_events("auth", 1, std::chrono::seconds(60)));
    EXPECT_EQ(shell->events_named("auth")[0].payload,
              R"({"clubs":[{"name":"Harbour Runners","uuid":"c1"}],"state":"done","user":{"email":"ann@example.org","name":"Ann Runner"}})");
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(authorize_targets.size(), 1u);
        EXPECT_EQ(stub.url("") + authorize_targets[0], url);
    }
    EXPECT_TRUE(wait_until([&] { return read_file(desktop.reached).find("<h1>Logged in</h1>") != std::string::npos; },
                           std::chrono::seconds(60)));
    expect_no_secret_in_any_arguments();
}

TEST_F(DesktopLoginTest, AStartAddressFetchedFirstByAnotherClientEndsTheLogin) {
    start_on_desktop();
    BrowserReply first = browser_get(start_address);
    ASSERT_EQ(first.status, 302);
    EXPECT_EQ(first.location, url);
    std::ofstream(desktop.go) << "";

    ASSERT_TRUE(shell->wait_for_events("auth", 1, std::chrono::seconds(60)));
    EXPECT_EQ(shell->events_named("auth")[0].payload,
              R"({"message":"This login was opened twice; start it again","state":"error"})");
    EXPECT_TRUE(wait_until(
        [&] { return read_file(desktop.reached).find("<h1>Login opened twice</h1>") != std::string::npos; },
        std::chrono::seconds(60)));
    // The state that went to the first comer is no longer taken.
    EXPECT_EQ(browser_get(auth.redirect_uri + "?code=" + auth.code + "&state=" + state_param).status, 0);
    EXPECT_FALSE(state->auth->login_session.has_value());
    EXPECT_EQ(stub.count("/data-api/token"), 0u);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(authorize_targets.empty());
    }
    expect_no_secret_in_any_arguments();
}

}  // namespace
}  // namespace talven::testing

// The immediate commands through the dispatcher: what each answers, stores,
// logs and notifies, and what reaches the window, the clipboard and the
// link opener.
#include "shell/commands/immediate_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cloud/login.h"
#include "shell/link_opener.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;
using Logs = std::vector<std::string>;

// Each test sends commands by name through call() and compares the whole answer, then looks at
// what the command left behind: the stored settings, the run state, the log lines, the count of
// change notifications and the effects the shell recorded. The test framework builds a fresh
// object for each test, so settings, counters and recorded effects don't carry over from one test
// to the next.
class ImmediateTest : public ::testing::Test, public ShellFixture {
protected:
    // Takes the log lines left by the fixture's own setup, so that the first new_logs() in a test
    // holds just what its commands logged.
    ImmediateTest() { fx.new_logs(); }
    std::filesystem::path config_file() const { return fx.dir / "talven_config.json"; }
    Config config() { return get_config(*fx.engine); }
    // The count runs on through a test and isn't reset by reading it, so tests compare it with a
    // running total.
    int notified() const { return fx.notified->load(); }
    // Removes the settings file; a later write brings it back.
    void forget_config_file() { std::filesystem::remove(config_file()); }
    // The file's presence proves a write only after forget_config_file(), since an earlier command
    // may have left one behind.
    bool config_written() const { return std::filesystem::exists(config_file()); }
};

TEST_F(ImmediateTest, LogMapsLevelWordsExactly) {
    // Only the lower-case words count: "WARN" and "Error" fall back to INFO just as an empty or
    // unknown word does.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"success", "SUCCESS"}, {"warn", "WARN"}, {"error", "ERROR"}, {"info", "INFO"},
        {"WARN", "INFO"},       {"Error", "INFO"}, {"", "INFO"},      {"debug", "INFO"},
    };
    for (const auto& [word, level] : cases) {
        // The message starts and ends with a space. The expected line therefore has two spaces
        // after the level, one as separator and one from the message, which shows that the text
        // isn't trimmed.
        EXPECT_EQ(call("log", {{"level", word}, {"message", " page said: " + word + " "}}), ok_answer("null"));
        EXPECT_EQ(fx.new_logs(), Logs{level + "  page said: " + word + " "}) << word;
    }
}

TEST_F(ImmediateTest, LogsAnswersTheRingOldestFirst) {
    EXPECT_EQ(call("logs"), ok_answer("[]"));
    fx.logger->info("first");
    fx.clock->advance_ms(5);
    fx.logger->error("second");
    // The answer gives times in milliseconds while the clock counts microseconds. The clock moved
    // 5 ms between the two entries, so t is the second one's time and t - 5 the first one's.
    const int64_t t = fx.clock->now_us() / 1000;
    EXPECT_EQ(call("logs"), ok_answer(fmt::format(R"([{{"at":{},"level":"info","message":"first"}},)"
                                                  R"({{"at":{},"level":"error","message":"second"}}])",
                                                  t - 5, t)));
}

TEST_F(ImmediateTest, AppInfoTellsVersionSystemSimulatorAndKeepOnTop) {
    struct utsname names {};
    ASSERT_EQ(uname(&names), 0);
    // The expected architecture is asked of the running system, so the test holds on any machine
    // type.
    const std::string arch = names.machine;
    EXPECT_EQ(call("app_info"), ok_answer(R"({"version":"0.1.0","os":"linux","arch":")" + arch +
                                          R"(","simulate":false,"updates":true,"keepOnTop":true})"));
    // The presence of a Sim is enough to turn "simulate" to true; nothing in it has to be started.
    state->sim = std::make_shared<Sim>();
    shell->set_keeps_above(false);
    EXPECT_EQ(call("app_info"), ok_answer(R"({"version":"0.1.0","os":"linux","arch":")" + arch +
                                          R"(","simulate":true,"updates":true,"keepOnTop":false})"));
}

TEST_F(ImmediateTest, PauseAndResumeWhateverTheState) {
    EXPECT_EQ(call("pause"), ok_answer("null"));
    EXPECT_TRUE(fx.run().paused);
    EXPECT_EQ(fx.new_logs(), Logs{"WARN Modem paused: no commands will be sent"});
    EXPECT_EQ(notified(), 1);
    EXPECT_EQ(call("resume"), ok_answer("null"));
    // Resuming a modem that isn't paused still logs and notifies. That gives two "resumed" lines,
    // and three notifications together with the one from the pause.
    EXPECT_EQ(call("resume"), ok_answer("null"));
    EXPECT_FALSE(fx.run().paused);
    EXPECT_EQ(fx.new_logs(), (Logs{"SUCCESS Modem resumed", "SUCCESS Modem resumed"}));
    EXPECT_EQ(notified(), 3);
}

TEST_F(ImmediateTest, RequestSyncChecksRunningThenPaused) {
    EXPECT_EQ(call("request_sync", {{"keepTimes", true}}), error_answer("System not running"));
    // Paused and not running at once: the answer is still "not running", which pins the order of
    // the two checks.
    fx.engine->run.paused = true;
    EXPECT_EQ(call("request_sync", {{"keepTimes", true}}), error_answer("System not running"));
    fx.engine->run.running = true;
    EXPECT_EQ(call("request_sync", {{"keepTimes", true}}), error_answer("Resume the modem to sync clocks"));
    EXPECT_TRUE(fx.new_logs().empty());
    fx.engine->run.paused = false;
    EXPECT_EQ(call("request_sync", {{"keepTimes", true}}), ok_answer("null"));
    // The request carries the keepTimes value itself, so false is a queued request too and not the
    // lack of one. The second call replaces the value of the first.
    EXPECT_EQ(fx.run().sync_request, true);
    EXPECT_EQ(call("request_sync", {{"keepTimes", false}}), ok_answer("null"));
    EXPECT_EQ(fx.run().sync_request, false);
    EXPECT_EQ(fx.new_logs(), (Logs{"INFO Time sync queued for the next poll window (keeping original times)",
                                   "INFO Time sync queued for the next poll window (re-sending adjusted times)"}));
    // Neither the refused nor the queued requests notify.
    EXPECT_EQ(notified(), 0);
}

TEST_F(ImmediateTest, SetMaxDevicesClampsAndAlwaysNotifies) {
    // Stored values stay within 1 to 99. The largest 32-bit number must end at 99 and not wrap
    // round to something small. The cases after 150 store 99 again, so they also show that an
    // unchanged value still notifies.
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {{0, 1}, {150, 99}, {99, 99}, {4294967295u, 99}, {7, 7}};
    int expected_notes = 0;
    for (const auto& [n, stored] : cases) {
        EXPECT_EQ(call("set_max_devices", {{"n", n}}), ok_answer("null"));
        EXPECT_EQ(config().maxDevices, stored) << n;
        EXPECT_EQ(notified(), ++expected_notes);
    }
    forget_config_file();
    // The last case above stored 7, so this call changes nothing.
    EXPECT_EQ(call("set_max_devices", {{"n", 7}}), ok_answer("null"));
    EXPECT_FALSE(config_written());  // unchanged: nothing written
    EXPECT_EQ(notified(), ++expected_notes);
}

TEST_F(ImmediateTest, SetHostTrimsAndAddsTheScheme) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"example.net", "http://example.net"},
        {"HTTPS://Example.NET/", "HTTPS://Example.NET"},
        {"https://a.example///", "https://a.example"},
        {"\xC2\xA0\xE3\x80\x80http://x.example/\xE3\x80\x80", "http://x.example"},
        {"\thttp://a/ \n", "http://a"},
        {"HtTp://10.0.0.5:8080", "HtTp://10.0.0.5:8080"},
        {"", "http://"},
        {" \t//// ", "http://"},
        {"http://", "http://http:"},  // the "/" go first, then no scheme is left
        {"https://x", "https://x"},
        {"https:/", "http://https:"},
        {"ftp://files", "http://ftp://files"},
        {"192.168.1.20:3000/", "http://192.168.1.20:3000"},
    };
    for (const auto& [input, stored] : cases) {
        EXPECT_EQ(call("set_host", {{"url", input}}), ok_answer("null"));
        EXPECT_EQ(config().apiUrl, stored) << input;
        EXPECT_EQ(fx.new_logs(), Logs{"INFO Times will be sent to " + stored}) << input;
    }
    EXPECT_EQ(notified(), static_cast<int>(cases.size()));
    // The same address again: no file written, but logged and notified.
    forget_config_file();
    // Typed without the final "/" of the last case, yet it counts as the same address, because the
    // comparison is made on the cleaned-up form.
    EXPECT_EQ(call("set_host", {{"url", "192.168.1.20:3000"}}), ok_answer("null"));
    EXPECT_FALSE(config_written());
    EXPECT_EQ(fx.new_logs(), Logs{"INFO Times will be sent to http://192.168.1.20:3000"});
    EXPECT_EQ(notified(), static_cast<int>(cases.size()) + 1);
}

TEST_F(ImmediateTest, SetThemeStoresTheTextAndAppliesTheRule) {
    // Only the exact words "system" and "light" select those themes; other text gives Dark. The
    // setting keeps the text as it came, so it may hold a word that names no theme.
    const std::vector<std::pair<std::string, WindowTheme>> cases = {
        {"Dark", WindowTheme::Dark}, {"system", WindowTheme::System}, {"light", WindowTheme::Light},
        {"LIGHT", WindowTheme::Dark}, {"", WindowTheme::Dark},
    };
    for (const auto& [text, theme] : cases) {
        EXPECT_EQ(call("set_theme", {{"theme", text}}), ok_answer("null"));
        EXPECT_EQ(config().theme, text);
        EXPECT_EQ(shell->theme(), theme) << text;
    }
    EXPECT_EQ(notified(), static_cast<int>(cases.size()));

    // The setting is stored even when the window then refuses, so an error answer here doesn't
    // mean that nothing changed.
    shell->fail_window_with("the window is gone");
    EXPECT_EQ(call("set_theme", {{"theme", "light"}}), error_answer("the window is gone"));
    EXPECT_EQ(config().theme, "light");  // the setting stays
    // The window failure set above is still in force, so the ok answer shows that a missing window
    // is skipped and not treated as an error.
    shell->set_main_window(false);
    EXPECT_EQ(call("set_theme", {{"theme", "system"}}), ok_answer("null"));
    EXPECT_EQ(config().theme, "system");
}

TEST_F(ImmediateTest, SetAlwaysOnTopStoresWithoutNotifying) {
    EXPECT_EQ(call("set_always_on_top", {{"on", true}}), ok_answer("null"));
    EXPECT_TRUE(config().alwaysOnTop);
    EXPECT_EQ(shell->keep_above(), true);
    EXPECT_EQ(notified(), 0);
    shell->fail_window_with("no window manager");
    // As with the theme, the new value is kept although the window couldn't follow it.
    EXPECT_EQ(call("set_always_on_top", {{"on", false}}), error_answer("no window manager"));
    EXPECT_FALSE(config().alwaysOnTop);
    shell->set_main_window(false);
    EXPECT_EQ(call("set_always_on_top", {{"on", true}}), ok_answer("null"));
    EXPECT_TRUE(config().alwaysOnTop);
}

TEST_F(ImmediateTest, OpenUrlOpensOnlyHttpsLinks) {
    for (const char* url : {"http://example.net", "HTTPS://example.net", "https:/", "https:/x/y/z", "", " https://x",
                            "javascript:alert(1)", "file:///etc/passwd"}) {
        EXPECT_EQ(call("open_url", {{"url", url}}), error_answer("only https links open from the app")) << url;
    }
    // A refused link must not reach the opener at all, whatever the answer says.
    EXPECT_TRUE(shell->opened_links().empty());
    EXPECT_EQ(call("open_url", {{"url", "https://example.net/help"}}), ok_answer("null"));
    EXPECT_EQ(shell->opened_links(), std::vector<std::string>{"https://example.net/help"});
    shell->fail_open_with("no browser");
    EXPECT_EQ(call("open_url", {{"url", "https://example.net/"}}), error_answer("no browser"));
}

// Puts a stand-in "xdg-open" first on PATH for one test; `then` is the rest
// of its script, after it has noted its arguments.
class FakeOpener {
public:
    explicit FakeOpener(const std::filesystem::path& dir, const std::string& then = "")
        : dir_(dir), record_(dir / "argv") {
        const auto script = dir / "xdg-open";
        // The script writes the argument count and then each argument ended by a zero byte, so
        // spaces and line breaks inside an argument survive. It writes to a temporary name and
        // renames at the end, so the record appears only when complete and argv() can't read half
        // of it.
        std::ofstream(script) << "#!/bin/sh\n"
                                 "printf '%s\\n' \"$#\" > \"$0.tmp\"\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$0.tmp\"; done\n"
                                 "mv \"$0.tmp\" \"" << record_.string() << "\"\n" << then;
        ::chmod(script.c_str(), 0755);
        const char* old = std::getenv("PATH");
        // Copied before PATH is set, because the pointer from getenv may not outlive that change.
        old_path_ = old ? old : "";
        ::setenv("PATH", (dir.string() + ":" + old_path_).c_str(), 1);
    }
    // PATH belongs to the whole process, so it must be put back before another test looks for a
    // program.
    ~FakeOpener() { ::setenv("PATH", old_path_.c_str(), 1); }

    // The argument count and the arguments, once the opener has run.
    std::optional<std::pair<int, std::vector<std::string>>> argv() const {
        // Gives nothing if the record doesn't appear in time, which callers must check before
        // using the result.
        if (!wait_until([&] { return std::filesystem::exists(record_); })) return std::nullopt;
        std::ifstream in(record_, std::ios::binary);
        int count = 0;
        in >> count;
        // Skips the line break after the count; otherwise it would become the first character of
        // the first argument.
        in.get();
        std::vector<std::string> args;
        std::string arg;
        while (std::getline(in, arg, '\0')) args.push_back(arg);
        return std::pair{count, args};
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path record_;
    std::string old_path_;
};

TEST_F(ImmediateTest, OpenUrlHandsTheLinkToTheDesktopOpenerAsOneArgument) {
    TempDir bin;
    FakeOpener opener(bin.path());
    shell->use_desktop_opener(true);
    // Holds a space, both kinds of quotes, command substitutions and a pipe. If a shell parsed the
    // link, it would be split or changed, or a file "pwned" would appear in the working folder.
    const std::string url = "https://example.net/a b?q='x'&r=\"y\";$(touch pwned)`id` | true";
    EXPECT_EQ(call("open_url", {{"url", url}}), ok_answer("null"));
    auto argv = opener.argv();
    ASSERT_TRUE(argv.has_value());
    EXPECT_EQ(argv->first, 1);
    EXPECT_EQ(argv->second, std::vector<std::string>{url});
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(ImmediateTest, AnOpenerThatFailsIsAFailedOpenAndOneStillRunningHasOpened) {
    shell->use_desktop_opener(true);
    {
        TempDir bin;
        FakeOpener opener(bin.path(), "exit 3\n");
        EXPECT_EQ(call("open_url", {{"url", "https://example.net/"}}), error_answer("xdg-open exited with code 3"));
    }
    {
        TempDir bin;
        // The script ends itself with SIGTERM, which is signal 15, to tell death by signal from an
        // exit code.
        FakeOpener opener(bin.path(), "kill -TERM $$\n");
        EXPECT_EQ(call("open_url", {{"url", "https://example.net/"}}), error_answer("xdg-open was ended by signal 15"));
    }
    // A bare desktop's opener runs the browser itself and stays: opened,
    // after the opener's time to fail.
    TempDir bin;
    // The script loops until "go" exists, so it is certainly still running when the 200 ms are
    // over. It creates "gone" just before it ends.
    const std::filesystem::path go = bin.path() / "go", gone = bin.path() / "gone";
    FakeOpener opener(bin.path(), "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done\ntouch '" + gone.string() +
                                      "'\nexit 4\n");
    // Called directly and not through the command, so that the test can choose a short wait.
    EXPECT_TRUE(open_with_desktop("https://example.net/", std::chrono::milliseconds(200)).ok());
    std::ofstream(go.string()) << "";
    // Waits until the script has left its loop, since the folder is removed at the end of the test
    // and a script still looking for "go" there would never stop.
    EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(gone); }));
}

TEST_F(ImmediateTest, OpenUrlReportsAMissingDesktopOpener) {
    // An empty folder as the whole PATH, so that an xdg-open installed on the machine can't be
    // found.
    TempDir empty;
    const char* old = std::getenv("PATH");
    const std::string old_path = old ? old : "";
    ::setenv("PATH", empty.path().c_str(), 1);
    shell->use_desktop_opener(true);
    // The answer is kept and compared later, so that PATH is restored first.
    Answer a = call("open_url", {{"url", "https://example.net/"}});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(a, error_answer("couldn't start xdg-open (No such file or directory)"));
}

TEST_F(ImmediateTest, CopyTextPutsTheTextOnTheClipboard) {
    EXPECT_EQ(call("copy_text", {{"text", "https://moxen.example.net/login?x=1"}}), ok_answer("null"));
    // An empty text is still a write, and shows up as a second entry below.
    EXPECT_EQ(call("copy_text", {{"text", ""}}), ok_answer("null"));
    EXPECT_EQ(shell->clipboard_writes(), (std::vector<std::string>{"https://moxen.example.net/login?x=1", ""}));
    shell->fail_clipboard_with("The native clipboard is not accessible due to being held by another party.");
    EXPECT_EQ(call("copy_text", {{"text", "t"}}),
              error_answer("The native clipboard is not accessible due to being held by another party."));
}

TEST_F(ImmediateTest, CloseAnywayClosesTheWindowOrSaysWhyNot) {
    EXPECT_EQ(call("close_anyway"), ok_answer("null"));
    EXPECT_EQ(shell->closes(), 1);
    shell->fail_window_with("the window is not open");
    EXPECT_EQ(call("close_anyway"), error_answer("the window is not open"));
    // Still 1: the refused close isn't counted.
    EXPECT_EQ(shell->closes(), 1);
}

TEST_F(ImmediateTest, LoginCancelAndForget) {
    // With no login pending and no session, both commands still answer ok.
    EXPECT_EQ(call("login_forget"), ok_answer("null"));
    EXPECT_EQ(call("login_cancel"), ok_answer("null"));

    // The test keeps its own reference to the flag, so it can see it raised after the pending
    // login has been removed.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    state->auth->login = PendingLogin{"https://moxen.example.net/login/authorize?x", flag};
    state->auth->login_session = LoginSession{"access", "refresh", 1};
    EXPECT_EQ(call("login_cancel"), ok_answer("null"));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(state->auth->login.has_value());
    EXPECT_TRUE(state->auth->login_session.has_value());  // cancel keeps the session

    // A new flag, since the first is already true and would prove nothing about login_forget.
    auto flag2 = std::make_shared<std::atomic<bool>>(false);
    state->auth->login = PendingLogin{"u", flag2};
    EXPECT_EQ(call("login_forget"), ok_answer("null"));
    EXPECT_TRUE(flag2->load());
    EXPECT_FALSE(state->auth->login.has_value());
    EXPECT_FALSE(state->auth->login_session.has_value());
    EXPECT_TRUE(fx.new_logs().empty());
    EXPECT_EQ(notified(), 0);
}

TEST_F(ImmediateTest, UpdateStatusCopiesTheLastStatus) {
    EXPECT_EQ(call("update_status"), ok_answer("null"));
    {
        // The inner block frees the lock before the command runs on this same thread; a command
        // that takes the lock itself would otherwise hang.
        std::lock_guard lock(state->update.mu);
        state->update.status = UpdateStatus{"ready", "0.2.0"};
    }
    EXPECT_EQ(call("update_status"), ok_answer(R"({"state":"ready","version":"0.2.0"})"));
}

}  // namespace
}  // namespace talven::testing

// The window's rules that need no display: which addresses are the
// program's page, the nonces in the served page and its policy, which calls
// the page may make, the data folder, the simulator switch and the single
// running copy's hand-over.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "gtk/data_folder.h"
#include "gtk/page_policy.h"
#include "gtk/single_instance.h"
#include "temp_dir.h"

using namespace talven;
using namespace talven::gtk;
using talven::testing::read_file;
using talven::testing::TempDir;
using talven::testing::write_file;

TEST(PagePolicy, OnlyTheProgramsOwnOriginIsItsPage) {
    struct Case {
        const char* uri;
        bool own;
        const char* path;
    };
    // A bare "/" is served as /index.html, and the query and fragment are cut off, so
    // "/app.js?x=1#y" asks for "/app.js". A foreign address pairs false with an empty path.
    const Case cases[] = {
        {"talven://app/index.html", true, "/index.html"},
        {"talven://app/", true, "/index.html"},
        {"talven://app/app.js?x=1#y", true, "/app.js"},
        {"talven://app/img/talven-app-64.png", true, "/img/talven-app-64.png"},
        {"talven://app", false, ""},
        {"talven://application/index.html", false, ""},
        {"talven://app.example.net/index.html", false, ""},
        {"talven://app@evil/index.html", false, ""},
        {"TALVEN://app/index.html", false, ""},
        {"http://app/index.html", false, ""},
        {"file:///tmp/talven://app/index.html", false, ""},
        {"about:blank", false, ""},
        {"", false, ""},
    };
    // Both functions are run over the same rows so that they can't disagree: an address refused as
    // the program's page must not yield an asset path either.
    for (const Case& c : cases) {
        EXPECT_EQ(is_own_page(c.uri), c.own) << c.uri;
        EXPECT_EQ(asset_path_of(c.uri), c.path) << c.uri;
    }
}

// The number is put into the body and the policy together. With a nonce in just one of them, the
// browser would block the element it was meant to allow.
TEST(PagePolicy, NoncesReplaceEveryPlaceholderAndJoinTheirDirective) {
    const std::string policy =
        "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'";
    // The style nonce comes first and the script nonce second. The style one is the largest 64-bit
    // unsigned value, 2^64 - 1, which would come out as -1 if it were printed as a signed number.
    NoncedPage page = apply_nonces("<style nonce=\"__STYLE_NONCE__\"></style><style nonce=\"__STYLE_NONCE__\">",
                                   policy, 18446744073709551615ull, 7);
    EXPECT_EQ(page.body, "<style nonce=\"18446744073709551615\"></style><style nonce=\"18446744073709551615\">");
    // The nonce goes at the end of the style-src list, before its semicolon. The body has no
    // script placeholder, so script nonce 7 does not appear and script-src stays as it was.
    EXPECT_EQ(page.policy,
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
              "'nonce-18446744073709551615'; script-src 'self'; connect-src 'self'");

    NoncedPage script = apply_nonces("<script nonce=\"__SCRIPT_NONCE__\">", policy, 1, 42);
    EXPECT_EQ(script.body, "<script nonce=\"42\">");
    // script-src is followed by another directive here, so the expected text ends in a semicolon:
    // the nonce has to land inside the directive, not at the end of the policy.
    EXPECT_NE(script.policy.find("script-src 'self' 'nonce-42';"), std::string::npos) << script.policy;
    // Style nonce 1 was passed in, but the body has no place for it, so the policy must not
    // mention it. The closing quote in the search text stops it from matching a longer number that
    // begins with 1.
    EXPECT_EQ(script.policy.find("nonce-1'"), std::string::npos);

    // Nothing to replace: body and policy as they were.
    NoncedPage plain = apply_nonces("const a = 1;", policy, 5, 6);
    EXPECT_EQ(plain.body, "const a = 1;");
    EXPECT_EQ(plain.policy, policy);
    // A policy without style-src is not widened.
    EXPECT_EQ(apply_nonces("__STYLE_NONCE__", "default-src 'self'", 5, 6).policy, "default-src 'self'");
}

TEST(PagePolicy, FreshNoncesDiffer) {
    uint64_t a = fresh_nonce();
    uint64_t b = fresh_nonce();
    uint64_t c = fresh_nonce();
    // This fails only when three draws in a row are equal, as a constant generator would give. One
    // equal pair among random values is tolerated.
    EXPECT_FALSE(a == b && b == c);
}

// The decision takes the call's name, the event it names and whether the caller is the program's
// own page. The origin outranks the permission: a foreign page listening to "log", an event that
// is permitted, is told about the origin.
TEST(PagePolicy, CallsThePageMayMake) {
    struct Case {
        const char* name;
        const char* event;
        bool own;
        CallRoute route;
        const char* refusal;
    };
    // Plain names are dispatched unchecked, even unknown ones. Of the plugin names here, just
    // listen and unlisten get through, and event names are compared with case: "changed" is
    // accepted and "Changed" is refused.
    const Case cases[] = {
        {"app_info", "", true, CallRoute::Dispatch, ""},
        {"no_such_command", "", true, CallRoute::Dispatch, ""},  // the dispatcher answers it
        {"app_info", "", false, CallRoute::Refused, "app_info not allowed: only the program's own page may call it"},
        {"plugin:event|listen", "changed", true, CallRoute::Listen, ""},
        {"plugin:event|listen", "log", true, CallRoute::Listen, ""},
        {"plugin:event|listen", "auth", true, CallRoute::Listen, ""},
        {"plugin:event|listen", "update-status", true, CallRoute::Listen, ""},
        {"plugin:event|listen", "close-refused", true, CallRoute::Listen, ""},
        {"plugin:event|unlisten", "log", true, CallRoute::Unlisten, ""},
        {"plugin:event|listen", "Changed", true, CallRoute::Refused,
         "plugin:event|listen not allowed: the page has no permission for it"},
        {"plugin:event|listen", "log", false, CallRoute::Refused,
         "plugin:event|listen not allowed: only the program's own page may call it"},
        {"plugin:clipboard-manager|write_text", "", true, CallRoute::Refused,
         "plugin:clipboard-manager|write_text not allowed: the page has no permission for it"},
        {"plugin:opener|open_url", "", true, CallRoute::Refused,
         "plugin:opener|open_url not allowed: the page has no permission for it"},
        {"plugin:updater|check", "", true, CallRoute::Refused,
         "plugin:updater|check not allowed: the page has no permission for it"},
        {"plugin:window|set_always_on_top", "", true, CallRoute::Refused,
         "plugin:window|set_always_on_top not allowed: the page has no permission for it"},
        {"plugin:event|emit", "log", true, CallRoute::Refused,
         "plugin:event|emit not allowed: the page has no permission for it"},
    };
    for (const Case& c : cases) {
        CallDecision d = decide_call(c.name, c.event, c.own);
        EXPECT_EQ(d.route, c.route) << c.name << " " << c.event;
        // An allowed route carries an empty refusal. A refused one names the call first, so the
        // page's error says which call failed.
        EXPECT_EQ(d.refusal, c.refusal) << c.name << " " << c.event;
    }
}

TEST(DataFolder, FromTheEnvironment) {
    // The arguments are the value of XDG_DATA_HOME, the value of HOME and the program's id.
    // Passing them in lets the cases run without changing the test process's own environment.
    EXPECT_EQ(app_data_folder("/x/data", "/home/u", "net.talven.app").value(), "/x/data/net.talven.app");
    // Unset, empty or relative XDG_DATA_HOME: the home folder's default.
    EXPECT_EQ(app_data_folder(nullptr, "/home/u", "net.talven.app").value(), "/home/u/.local/share/net.talven.app");
    EXPECT_EQ(app_data_folder("", "/home/u", "id").value(), "/home/u/.local/share/id");
    // The XDG base directory rules have relative paths ignored. If "rel/data" were used, the data
    // would move with the folder the program was started from.
    EXPECT_EQ(app_data_folder("rel/data", "/home/u", "id").value(), "/home/u/.local/share/id");
    // Without HOME the password database's home stands in.
    auto fallback = app_data_folder(nullptr, nullptr, "id");
    ASSERT_TRUE(fallback.ok()) << fallback.error();
    // The home folder depends on the account running the tests, so just the last path component
    // can be compared.
    EXPECT_EQ(fallback->filename(), "id");
}

// The program's folders are the user's alone at every start, whoever made
// them and however they were left.
TEST(DataFolder, TheProgramsFoldersAreMadeAndKeptPrivate) {
    namespace fs = std::filesystem;
    // Modes are octal permission bits. The tightened list holds the existing folders whose mode
    // had to be changed, parent before child, relative to the "share" folder.
    struct Case {
        const char* what;
        int app_mode;  // -1: absent
        int sim_mode;  // -1: absent
        bool simulate;
        std::vector<std::string> tightened;
    };
    // Newly made folders are not reported as tightened, and neither are those already 0700. A
    // single stray bit is enough to be reported: 0701 lets others pass through, 0710 the group. In
    // the last row the simulated folder is open but not in use, so it is left out of the report.
    const Case cases[] = {
        {"first simulated start on an empty home", -1, -1, true, {}},
        {"first start", -1, -1, false, {}},
        {"folder left 0755", 0755, -1, false, {"app"}},
        {"simulated start, the real folder left 0755", 0755, -1, true, {"app"}},
        {"both left open", 0775, 0777, true, {"app", "app/simulated"}},
        {"only other users' bits", 0701, 0710, true, {"app", "app/simulated"}},
        {"already private", 0700, 0700, true, {}},
        {"the simulated one left open, not simulating", 0700, 0755, false, {}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path app = dir / "share/app";
        // The mode is set in a separate step because creation is subject to the process's umask:
        // with umask 022, a folder asked for as 0775 would come out as 0755 and the row would test
        // something else.
        if (c.app_mode >= 0) {
            fs::create_directories(app);
            ::chmod(app.c_str(), static_cast<mode_t>(c.app_mode));
        }
        if (c.sim_mode >= 0) {
            fs::create_directories(app / "simulated");
            ::chmod((app / "simulated").c_str(), static_cast<mode_t>(c.sim_mode));
        }
        auto made = make_data_folder(app, c.simulate);
        ASSERT_TRUE(made.ok()) << c.what << ": " << made.error();
        EXPECT_EQ(made->path, c.simulate ? app / "simulated" : app) << c.what;
        std::vector<std::string> tightened;
        // Cutting off the random temporary prefix turns the full path into "app" or
        // "app/simulated", which the table can spell out.
        for (const auto& f : made->tightened) tightened.push_back(f.lexically_relative(dir / "share").string());
        EXPECT_EQ(tightened, c.tightened) << c.what;
        // The real folder must end up private in simulated runs too, since the simulated one lies
        // inside it.
        EXPECT_EQ(talven::testing::mode_of(app), "700") << c.what;
        if (c.simulate) {
            EXPECT_EQ(talven::testing::mode_of(app / "simulated"), "700") << c.what;
        }
    }
}

// A plain file stands in the way in three places: as the folder itself, as the parent of the
// folder, and as the parent of "simulated". Each gives ENOTDIR, which is 20 on Linux.
TEST(DataFolder, APathThatIsNoFolderIsTheSystemsError) {
    TempDir dir;
    write_file(dir / "file", "not a folder");
    for (const auto& [app, simulate] : {std::pair{dir / "file", false}, std::pair{dir / "file/app", false},
                                        std::pair{dir / "file", true}}) {
        auto made = make_data_folder(app, simulate);
        ASSERT_FALSE(made.ok()) << app;
        EXPECT_EQ(made.error(), "Not a directory (os error 20)") << app;
    }
    // The failed attempts must not have replaced or emptied the file that was in the way.
    EXPECT_EQ(read_file(dir / "file"), "not a folder");
}

TEST(DataFolder, OnlyExactlyOneSimulates) {
    EXPECT_TRUE(simulate_requested("1"));
    // The comparison is with the whole string "1", without trimming or reading it as a number, so
    // "01" and "1 " don't count.
    for (const char* v : {"true", "yes", "01", "1 ", " 1", "", "0", "TRUE"}) EXPECT_FALSE(simulate_requested(v)) << v;
    // A null pointer is what getenv gives for a variable that is not set.
    EXPECT_FALSE(simulate_requested(nullptr));
}

TEST(SingleInstance, LaunchWireFormRoundTripsAndRefusesOthers) {
    // The arguments cover what a careless encoding would lose: a quote that needs escaping, a
    // non-ASCII letter, and an empty argument, which must keep its place in the list.
    SecondLaunch launch{{"--flag", "ä \"quoted\"", ""}, "/work dir"};
    auto back = decode_launch(encode_launch(launch));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->args, launch.args);
    EXPECT_EQ(back->cwd, launch.cwd);
    // The bad inputs are empty text, JSON without the needed fields, fields of the wrong type, and
    // JSON cut off in the middle. Each must come back as an error result.
    for (const char* bad : {"", "{}", "[]", "{\"args\":[1],\"cwd\":\"/\"}", "{\"args\":[],\"cwd\":1}", "{\"args\":"}) {
        EXPECT_FALSE(decode_launch(bad).ok()) << bad;
    }
}

TEST(SingleInstance, AnActivationTokenTravelsOnlyWhenItIsOne) {
    SecondLaunch launch{{}, "/", "gnome-shell/Talven App/2140-3-host_TIME1234"};
    auto back = decode_launch(encode_launch(launch));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->token, launch.token);
    // Without a token the field is left out altogether. This matters because an empty token that
    // is present on the wire is refused, as the cases below show.
    EXPECT_EQ(encode_launch({{}, "/"}).find("token"), std::string::npos);

    struct Case {
        std::string token;
        bool valid;
    };
    // A valid token is 1 to 256 bytes of printable ASCII. The rows sit on the edges: 256 passes
    // and 257 fails, space (0x20) and tilde (0x7e) pass, while tab, newline, 0x7f and the bytes of
    // a UTF-8 letter fail.
    const std::vector<Case> cases{
        {"a", true},
        {std::string(256, 'x'), true},
        {"~!#$%&()*+,-./:;<=>?@[]^_`{|}", true},
        {"", false},
        {std::string(257, 'x'), false},
        {"launcher/Talven App/2140-3-host_TIME1234", true},
        {" ", true},
        {"tab\there", false},
        {"line\nbreak", false},
        {"\x7f", false},
        {"\xc3\xa4", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_activation_token(c.token), c.valid) << c.token;
        // On the wire, a token that is not one refuses the hand-over.
        nlohmann::json j{{"args", nlohmann::json::array()}, {"cwd", "/"}, {"token", c.token}};
        // The JSON is built by hand because encode_launch would drop the empty token. The replace
        // handler keeps dump from throwing on text that is not valid UTF-8.
        EXPECT_EQ(decode_launch(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).ok(), c.valid)
            << c.token;
    }
    EXPECT_FALSE(decode_launch(R"({"args":[],"cwd":"/","token":7})").ok());
}

TEST(SingleInstance, TheAnswerSaysWhatBecameOfTheWindow) {
    struct Case {
        RaiseSupport support;
        bool token;
        WindowForward expected;
        const char* wire;
    };
    // A token makes the difference just under WithToken: with one the window is brought to the
    // front, without one it is merely asked for. OnRequest needs none, and under Never even a
    // token doesn't help.
    const std::vector<Case> cases{
        {RaiseSupport::OnRequest, false, WindowForward::Brought, "ok\nfront"},
        {RaiseSupport::WithToken, true, WindowForward::Brought, "ok\nfront"},
        {RaiseSupport::WithToken, false, WindowForward::Asked, "ok\nasked"},
        {RaiseSupport::Never, true, WindowForward::NotPossible, "ok\nbehind"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string what = "case " + std::to_string(n++);
        EXPECT_EQ(window_forward_for(c.support, c.token), c.expected) << what;
        EXPECT_EQ(encode_answer(c.expected), c.wire) << what;
        // Through the socket: the later copy reads what the running one said.
        TempDir dir;
        SingleInstance first(dir.path(), "net.talven.answer");
        ASSERT_EQ(first.claim({{}, "/"}).value(), SingleInstance::Outcome::First);
        // The support level is set before listening starts, so that the first hand-over is already
        // answered according to it.
        first.set_raise_support(c.support);
        // The callback shares ownership of the list and its mutex, so both stay alive if it runs
        // after this round of the loop has ended.
        auto tokens = std::make_shared<std::vector<std::string>>();
        auto mu = std::make_shared<std::mutex>();
        ASSERT_TRUE(first
                        .listen([tokens, mu](SecondLaunch l) {
                            std::lock_guard lock(*mu);
                            tokens->push_back(l.token);
                        })
                        .ok());
        SingleInstance later(dir.path(), "net.talven.answer");
        auto handed = later.claim({{}, "/", c.token ? "launcher-1_TIME9" : ""});
        ASSERT_TRUE(handed.ok()) << handed.error();
        // claim has read the running copy's answer by the time it returns, so the forwarded result
        // can be checked without waiting.
        EXPECT_EQ(later.forwarded(), c.expected) << what;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::lock_guard lock(*mu);
            if (!tokens->empty() || std::chrono::steady_clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::lock_guard lock(*mu);
        // The token reaches the callback exactly once and unchanged, even in the case where the
        // window cannot be raised. A launch without a token delivers an empty string.
        EXPECT_EQ(*tokens, std::vector<std::string>{c.token ? "launcher-1_TIME9" : ""}) << what;
    }
    // An older running copy says only "ok"; anything else is no answer.
    EXPECT_EQ(decode_answer("ok"), WindowForward::Unknown);
    // The word after the line break must match as a whole: "frontier" begins with "front" and is
    // still refused, and so is a line break with nothing after it.
    for (const char* bad : {"", "o", "ok\n", "ok\nfrontier", "ok front", "no\nfront"}) {
        EXPECT_FALSE(decode_answer(bad).has_value()) << bad;
    }
}

TEST(SingleInstance, ALaterCopyHandsItsArgumentsToTheRunningOne) {
    TempDir dir;
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SecondLaunch> seen;

    SingleInstance first(dir.path(), "net.talven.test");
    auto claimed = first.claim({{}, "/"});
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    EXPECT_EQ(*claimed, SingleInstance::Outcome::First);
    ASSERT_TRUE(first
                    .listen([&](SecondLaunch l) {
                        std::lock_guard lock(mu);
                        seen.push_back(std::move(l));
                        cv.notify_all();
                    })
                    .ok());

    // The later copies run one after the other, which fixes the order in which their arguments
    // must arrive. The second round also shows that the listener goes on after serving one
    // hand-over.
    for (int i = 0; i < 2; ++i) {
        SingleInstance later(dir.path(), "net.talven.test");
        auto handed = later.claim({{"--n", std::to_string(i)}, "/tmp"});
        ASSERT_TRUE(handed.ok()) << handed.error();
        EXPECT_EQ(*handed, SingleInstance::Outcome::HandedOver);
    }
    std::unique_lock lock(mu);
    // The callback comes after the answer, so claim returning does not mean that the launch has
    // been recorded. The predicate is tested before sleeping, so a notification sent earlier is
    // not missed.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[0].args, (std::vector<std::string>{"--n", "0"}));
    EXPECT_EQ(seen[1].args, (std::vector<std::string>{"--n", "1"}));
    EXPECT_EQ(seen[1].cwd, "/tmp");

    // Something that is not a hand-over is dropped without an answer.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket is named after the instance with ".sock" added and lies in the data folder, which
    // is how a stranger can connect to it here.
    std::string p = (dir.path() / "net.talven.test.sock").string();
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // These bytes are not JSON, so they can't be decoded as a launch. Closing the write side
    // afterwards gives the listener an end of input instead of leaving it waiting for more.
    ASSERT_EQ(::write(fd, "hello", 5), 5);
    ::shutdown(fd, SHUT_WR);
    char buf[4];
    // A read of 0 means that the other side closed the connection without sending a byte. An
    // answer such as "ok" would give a positive count.
    EXPECT_EQ(::read(fd, buf, sizeof buf), 0);
    ::close(fd);
    // The mutex is still held from the wait above, so the list can be read here. It must still
    // hold just the two real launches.
    EXPECT_EQ(seen.size(), 2u);
}

TEST(SingleInstance, ALeftoverSocketIsReplacedAndASilentHolderTimesOut) {
    TempDir dir;
    // A socket file left by a killed copy, nobody listening.
    std::filesystem::path sock = dir.path() / "net.talven.stale.sock";
    {
        // Binding creates the socket file and closing the descriptor does not remove it. What
        // remains is a name that refuses connections, as after a killed process.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, sock.c_str(), sock.string().size() + 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    SingleInstance first(dir.path(), "net.talven.stale");
    // The leftover file must not count as a running copy: what decides who is first is the lock,
    // and nobody holds that here.
    ASSERT_EQ(first.claim({{}, "/"}).value(), SingleInstance::Outcome::First);

    // Holding the lock without listening: a later copy gives up in time.
    SingleInstance later(dir.path(), "net.talven.stale");
    // The first copy has claimed but not yet called listen, so there is nobody to answer. The
    // short limit of 300 ms keeps the test quick.
    auto waited = later.claim({{}, "/"}, std::chrono::milliseconds(300));
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error(), "the running Talven App did not answer");
    // This tells a running copy that stays silent from a folder that can't be used, where claim
    // fails as well but held_elsewhere is false.
    EXPECT_TRUE(later.held_elsewhere());

    // The listener thread outlives the test: it holds its own counter, and
    // the test waits for the call, which comes after the answer.
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Listening has to work although the stale socket file had the same name, and the third copy
    // then gets its answer.
    ASSERT_TRUE(first.listen([calls](SecondLaunch) { ++*calls; }).ok());
    SingleInstance third(dir.path(), "net.talven.stale");
    EXPECT_EQ(third.claim({{}, "/"}).value(), SingleInstance::Outcome::HandedOver);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls->load(), 1);
}

// The data folder removed and made again, or moved aside with a copy put
// back (as a backup is restored), while the first copy runs: the path then
// names a folder without its lock, so the first copy is told (once), and a
// later start runs on the new folder while the first steps aside.
TEST(SingleInstance, TheRunningCopyIsToldWhenThePathNoLongerNamesItsFolder) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        const char* command;  // {0}: the data folder
    };
    // Both commands leave a private folder at the path, as claim demands: mkdir sets 700 and cp -a
    // keeps the mode. A copied lock file is a new file, so the lock held on the old one does not
    // cover it.
    const Case cases[] = {
        {"removed and made again", "rm -r '{0}' && mkdir -m 700 '{0}'"},
        {"moved aside and copied back", "mv '{0}' '{0}.old' && cp -a '{0}.old' '{0}'"},
    };
    for (const Case& c : cases) {
        TempDir top;
        const fs::path data = top.path() / "data";
        fs::create_directory(data);
        fs::permissions(data, fs::perms::owner_all);
        SingleInstance first(data, "net.talven.moved");
        ASSERT_EQ(first.claim({{}, "/"}).value(), SingleInstance::Outcome::First) << c.what;
        // The identity belongs to the folder itself, not to its path. It matches now and serves as
        // the baseline for the comparison at the end of the case.
        EXPECT_EQ(folder_identity(data), first.identity());
        // The listener outlives the case: it holds its own counter.
        auto told = std::make_shared<std::atomic<int>>(0);
        // The second callback is the one that reports that the path no longer names the claimed
        // folder.
        ASSERT_TRUE(first.listen([](SecondLaunch) {}, [told] { ++*told; }).ok()) << c.what;

        std::string command = c.command;
        // Each pass replaces the first placeholder left, so the move command with its four takes
        // four passes. The loop ends because the temporary path contains no "{0}" itself.
        for (size_t at; (at = command.find("{0}")) != std::string::npos;) command.replace(at, 3, data.string());
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (told->load() == 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(told->load(), 1) << c.what;

        SingleInstance later(data, "net.talven.moved");
        auto claimed = later.claim({{}, "/"}, std::chrono::milliseconds(300));
        ASSERT_TRUE(claimed.ok()) << c.what << ": " << claimed.error();
        // The first copy is still alive and keeps its lock, but on the old folder. The new one has
        // no holder, so this copy becomes first there instead of handing over.
        EXPECT_EQ(*claimed, SingleInstance::Outcome::First) << c.what;
        EXPECT_NE(later.identity(), first.identity()) << c.what;
    }
}

TEST(SingleInstance, ADataFolderThatIsNotPrivateOrCannotBeLockedIsRefusedNotRunUnguarded) {
    TempDir dir;
    const auto gone = dir.path() / "gone";
    const auto open = dir.path() / "open";
    std::filesystem::create_directory(open);
    std::filesystem::permissions(open, std::filesystem::perms::all);
    const auto group = dir.path() / "group";
    std::filesystem::create_directory(group);
    // This is mode 0750: the group can read and enter but not write, and that is already enough
    // for a refusal.
    std::filesystem::permissions(group, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec);
    // A lock name that is no file: another program's folder, say.
    const auto blocked = dir.path() / "blocked";
    // A folder occupies the lock file's name, so opening it as a lock file fails. The parent is
    // made private next, so that the permission check passes and the lock is what fails.
    std::filesystem::create_directories(blocked / "net.talven.test.lock");
    std::filesystem::permissions(blocked, std::filesystem::perms::owner_all);
    const struct {
        std::filesystem::path folder;
        std::string error;
    } cases[] = {
        {gone, gone.string() + ": No such file or directory"},
        {open, open.string() + " is not a private folder of this user"},
        {group, group.string() + " is not a private folder of this user"},
        {blocked, (blocked / "net.talven.test.lock").string() + ": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string());
        SingleInstance copy(c.folder, "net.talven.test");
        auto claimed = copy.claim({{}, "/"}, std::chrono::milliseconds(300));
        ASSERT_FALSE(claimed.ok());
        // System errors name the path that failed, which for the blocked case is the lock file and
        // not the data folder.
        EXPECT_EQ(claimed.error(), c.error);
        EXPECT_FALSE(copy.held_elsewhere());
    }
    // The permission check comes before the lock file is created, so a refused folder is left
    // without one.
    EXPECT_FALSE(std::filesystem::exists(open / "net.talven.test.lock"));
}

TEST(SingleInstance, ADataFolderWithAPathLongerThanASocketAddressStillHandsOver) {
    TempDir dir;
    // On Linux a socket address holds 108 bytes of path. Each round adds 26 characters, the name
    // and a slash, so a 30-character start grows to 56, 82, 108, 134 and 160, where the loop
    // stops.
    std::filesystem::path data = dir.path();
    while (data.string().size() < 150) data /= "a-rather-long-folder-name";
    std::filesystem::create_directories(data);
    // Just the innermost folder is made private, since that is the one passed as the data folder.
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);

    SingleInstance first(data, "net.talven.long");
    ASSERT_EQ(first.claim({{}, "/"}).value(), SingleInstance::Outcome::First);
    auto calls = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(first.listen([calls](SecondLaunch) { ++*calls; }).ok());
    // The socket is in the data folder itself, not somewhere shorter.
    EXPECT_TRUE(std::filesystem::is_socket(data / "net.talven.long.sock"));

    SingleInstance later(data, "net.talven.long");
    auto handed = later.claim({{"--again"}, "/"});
    ASSERT_TRUE(handed.ok()) << handed.error();
    // Both ends have to cope with the long path: the first copy when it binds the socket and this
    // one when it connects.
    EXPECT_EQ(*handed, SingleInstance::Outcome::HandedOver);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (calls->load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(calls->load(), 1);
}

// The blocking commands (ports, communication, the modem's network) and the
// club PIN command, called through the dispatcher as the page calls them:
// against the simulator, a real pseudo-terminal held by another process, and
// the stand-in cloud service.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>

#include "cloud_stub.h"
#include "fake_port_tree.h"
#include "pty_modem.h"
#include "platform/serial_port.h"
#include "radio/sim.h"
#include "shell_fixture.h"
#include "temp_dir.h"

namespace talven::testing {
namespace {

// A fixture whose Engine opens the simulator, registered with it.
struct SimShell {
    // Registration is put off because the Engine's opener and state->sim must be in place before
    // the commands are registered. The simulator shares the fixture's clock and zone.
    SimShell() : f(/*register_state=*/false) {
        sim = make_sim(f.fx.clock, f.fx.zone);
        f.fx.engine->port_opener = sim_port_opener(sim);
        f.state->sim = sim;
        f.app->register_state(f.state);
    }
    ShellFixture f;
    std::shared_ptr<Sim> sim;
};

// launch::async is needed: under the default policy the call might be put off until get(), and two
// calls would then not overlap. The fixture is captured by reference, but the future's destructor
// waits for the call, so a future declared after the fixture cannot outlive it.
std::future<Answer> call_async(ShellFixture& f, std::string name, nlohmann::json args = nlohmann::json::object()) {
    return std::async(std::launch::async, [&f, name = std::move(name), args = std::move(args)] { return f.call(name, args); });
}

TEST(PortCommands, SimulatorListsItsOnePortWithoutAJob) {
    SimShell s;
    EXPECT_EQ(s.f.call("list_ports"), ok_answer(R"([{"path":"sim","details":["simulated modem"]}])"));
    // The simulator's list is answered directly, without starting a thread for blocking work.
    EXPECT_EQ(s.f.app->runtime().blocking_threads(), 0u);
}

TEST(PortCommands, SystemPortsAreAListOfPathAndDetails) {
    ShellFixture f;
    // This lists the ports of the machine that runs the test, so just the form is checked; an
    // empty list passes as well.
    const Answer a = f.call("list_ports");
    ASSERT_TRUE(a.ok) << a.text;
    const auto list = nlohmann::json::parse(a.text);
    ASSERT_TRUE(list.is_array());
    for (const auto& entry : list) {
        // No port is saved here, so no entry carries the third key, "inUse".
        ASSERT_EQ(entry.size(), 2u);
        EXPECT_TRUE(entry["path"].is_string());
        EXPECT_TRUE(entry["details"].is_array());
    }
    EXPECT_EQ(a.text.find(' '), std::string::npos) << "compact";
}

// The entry that opens the saved port is marked, also when an earlier
// version saved the adapter's kernel name; the saved name is not rewritten.
TEST(PortCommands, ListedPortsMarkTheSavedPortAlsoByItsKernelName) {
    TempDir dir;
    const std::filesystem::path sys = dir / "sys", dev = dir / "dev";
    add_usb_tty(sys, "usb1/1-2", "ttyUSB1", "Maker", "A10KZ3P9");
    add_tty(sys, "ttyS0", "pnp0/00:05", "4");
    add_dev_node(dev, "ttyUSB1");
    add_dev_node(dev, "ttyS0");
    // The link is relative to dev/serial/by-id, so ../../ttyUSB1 leads to dev/ttyUSB1. The adapter
    // is listed under this lasting name, with the kernel name among its details.
    add_by_id(dev, "usb-Maker_A10KZ3P9-if00-port0", "../../ttyUSB1");
    const std::string by_id = (dev / "serial/by-id/usb-Maker_A10KZ3P9-if00-port0").string();
    const std::string uart = (dev / "ttyS0").string();

    ShellFixture f;
    f.state->sysfs_root = sys;
    f.state->dev_root = dev;
    struct Case {
        std::optional<std::string> saved;
        std::optional<std::string> marked;
    };
    // The third case saves the kernel name and expects the mark on the by-id entry that leads to
    // the same device. The last one saves a port that isn't there, so nothing is marked.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {by_id, by_id},
        {(dev / "ttyUSB1").string(), by_id},
        {uart, uart},
        {(dev / "ttyUSB0").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saved.value_or("none"));
        change_settings(*f.fx.engine, [&](Config& cfg) { cfg.selectedPortPath = c.saved; });
        // The answer is compared as text, so the keys must keep their order: path, details, inUse.
        nlohmann::ordered_json want = nlohmann::ordered_json::array();
        want.push_back({{"path", by_id}, {"details", {"Maker", "A10KZ3P9", "ttyUSB1"}}});
        want.push_back({{"path", uart}, {"details", nlohmann::ordered_json::array()}});
        for (auto& entry : want) {
            // The key is added to the marked entry alone; the other has no "inUse": false.
            if (c.marked && entry["path"] == *c.marked) entry["inUse"] = true;
        }
        EXPECT_EQ(f.call("list_ports"), ok_answer(want.dump()));
        EXPECT_EQ(get_config(*f.fx.engine).selectedPortPath, c.saved);
    }
}

TEST(PortCommands, ModemNetworkIsABareNumberAndASecondReadAtOnceFindsTheModemBusy) {
    SimShell s;
    ASSERT_EQ(s.f.call("set_port", {{"path", "sim"}, {"manual", false}}), ok_answer("null"));
    auto first = call_async(s.f, "read_modem_network");
    auto second = call_async(s.f, "read_modem_network");
    std::vector<Answer> answers{first.get(), second.get()};
    // Either call may win the race, so the successful answer is sorted to the front before the two
    // are compared.
    std::sort(answers.begin(), answers.end(), [](const Answer& a, const Answer& b) { return a.ok > b.ok; });
    EXPECT_EQ(answers[0], ok_answer("7"));
    EXPECT_EQ(answers[1], error_answer("the modem is already busy"));
    EXPECT_EQ(get_config(*s.f.fx.engine).modemNetwork, 7u);
}

TEST(PortCommands, ProgrammingTheNetworkAnswersNullAndKeepsIt) {
    SimShell s;
    ASSERT_EQ(s.f.call("set_port", {{"path", "sim"}, {"manual", true}}), ok_answer("null"));
    EXPECT_EQ(s.f.call("program_modem_network", {{"network", 12}}), ok_answer("null"));
    EXPECT_EQ(get_config(*s.f.fx.engine).modemNetwork, 12u);
    {
        std::lock_guard lock(s.sim->mu);
        EXPECT_EQ(s.sim->state.network, 12u);
    }
    // A negative number, a fraction and a number written as a string are all refused; none is
    // converted to a network.
    for (const nlohmann::json& bad : {nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("3")}) {
        const Answer a = s.f.call("program_modem_network", {{"network", bad}});
        EXPECT_FALSE(a.ok) << bad;
    }
}

TEST(PortCommands, ModemWithoutPortAsksForOne) {
    ShellFixture f;
    EXPECT_EQ(f.call("read_modem_network"), error_answer("Choose the modem's serial port first"));
}

TEST(PortCommands, SetPortNeedsManualBeforeAnythingChanges) {
    ShellFixture f;
    change_settings(*f.fx.engine, [](Config& c) {
        c.selectedPortPath = "/dev/ttyUSB0";
        c.modemNetwork = 4;
    });
    // Empties the log so that the check below covers the refused call alone.
    f.fx.new_logs();
    const Answer refused = f.call("set_port", {{"path", "/dev/ttyUSB1"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.text.find("manual"), std::string::npos) << refused.text;
    EXPECT_EQ(get_config(*f.fx.engine).selectedPortPath, "/dev/ttyUSB0");
    EXPECT_EQ(get_config(*f.fx.engine).modemNetwork, 4u);
    EXPECT_TRUE(f.fx.new_logs().empty());

    // Without a path the port and the network are forgotten.
    for (nlohmann::json args : {nlohmann::json{{"path", nullptr}, {"manual", false}}, nlohmann::json{{"manual", false}}}) {
        change_settings(*f.fx.engine, [](Config& c) { c.selectedPortPath = "/dev/ttyUSB0"; });
        EXPECT_EQ(f.call("set_port", args), ok_answer("null")) << args;
        EXPECT_EQ(get_config(*f.fx.engine).selectedPortPath, std::nullopt);
        EXPECT_EQ(get_config(*f.fx.engine).modemNetwork, std::nullopt);
    }
}

TEST(PortCommands, StartAndStopAnswerNullOrTheJobsText) {
    ShellFixture f;
    EXPECT_EQ(f.call("start"), error_answer("Please select a serial port"));
    f.fx.new_logs();
    // Stopping when nothing runs is not an error and is still logged as a success.
    EXPECT_EQ(f.call("stop"), ok_answer("null"));
    const auto logs = f.fx.new_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "SUCCESS System stopped"), logs.end());

    SimShell s;
    ASSERT_EQ(s.f.call("set_port", {{"path", "sim"}, {"manual", false}}), ok_answer("null"));
    EXPECT_EQ(s.f.call("start"), ok_answer("null"));
    EXPECT_EQ(nlohmann::json::parse(s.f.call("snapshot").text)["running"], true);
    EXPECT_EQ(s.f.call("stop"), ok_answer("null"));
    EXPECT_EQ(nlohmann::json::parse(s.f.call("snapshot").text)["running"], false);
}

// Another process holds the terminal as this program holds a port: opened
// exclusively and locked. Only system calls between fork and _exit.
class HeldByAnotherProcess {
public:
    explicit HeldByAnotherProcess(const std::string& device) {
        // The first pipe carries the child's verdict to the test; the second keeps the child, and
        // with it the lock, alive until the test closes its end.
        int ready[2], release[2];
        EXPECT_EQ(pipe(ready), 0);
        EXPECT_EQ(pipe(release), 0);
        pid_ = fork();
        // The child has just the thread that called fork. A lock held by another thread at that
        // moment, such as the allocator's, would stay locked in it for good, hence the plain
        // system calls.
        if (pid_ == 0) {
            close(ready[0]);
            // Needed for the release to work: while the child itself held a write end, its read
            // below would never see the end of the pipe.
            close(release[1]);
            int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            // The child reports y when the open, the lock and the exclusive mode have all
            // succeeded.
            char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &ok, 1);
            char c;
            (void)!read(release[0], &c, 1);  // until the test closes its end
            // _exit skips the exit handlers and the flushing of buffers that the child has copied
            // from the test.
            _exit(0);
        }
        // With the parent's copy closed, the read below returns 0 if the child dies without a
        // verdict, instead of blocking.
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char ok = 0;
        // Blocks until the child has reported, so the port is already held when the constructor
        // returns.
        held_ = read(ready[0], &ok, 1) == 1 && ok == 'y';
        close(ready[0]);
    }
    // Closing the last write end lets the child's read return and the child exit; waitpid then
    // collects it, so no zombie is left and the port is free again.
    ~HeldByAnotherProcess() {
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

TEST(PortCommands, PortHeldByAnotherProgramSaysSo) {
    PtyModem modem;
    ShellFixture f;
    f.fx.engine->port_opener = serial_port_opener();
    change_settings(*f.fx.engine, [&](Config& c) { c.selectedPortPath = modem.path(); });
    HeldByAnotherProcess other(modem.device());
    ASSERT_TRUE(other.held());
    f.fx.new_logs();

    const Answer a = f.call("start");
    ASSERT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Failed to open port: locked by another program: ")) << a.text;
    // The system's own text stays after the cause.
    EXPECT_TRUE(a.text.ends_with("(os error 16)") || a.text.ends_with("(os error 11)")) << a.text;
    const auto logs = f.fx.new_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(), "ERROR " + a.text), logs.end());
    EXPECT_EQ(nlohmann::json::parse(f.call("snapshot").text)["running"], false);
}

// --- club PIN ------------------------------------------------------------

class ClubPinCommand : public ::testing::Test {
protected:
    ClubPinCommand() {
        AuthServices& services = f.state->auth->services;
        services.hosts.data_api_base = stub.url("/data-api");
        services.clock = f.fx.clock;
        services.data_api_timeout = std::chrono::seconds(10);
    }
    // The time counts from the fixture's clock, which the services use too. 0 means due at once,
    // so the job refreshes first; 3'600'000 is an hour away, so it does not.
    void log_in(int64_t expires_in_ms) {
        std::lock_guard lock(f.state->auth->login_session_mu);
        f.state->auth->login_session =
            LoginSession{"access-1", std::string("refresh-1"), f.fx.clock->now_ms() + expires_in_ms};
    }
    std::optional<LoginSession> session() {
        std::lock_guard lock(f.state->auth->login_session_mu);
        return f.state->auth->login_session;
    }

    CloudStub stub;
    ShellFixture f;
};

TEST_F(ClubPinCommand, WithoutLoginIsRefused) {
    EXPECT_EQ(f.call("club_pin", {{"uuid", "u1"}}), error_answer("not logged in"));
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(ClubPinCommand, AnswersNameAndPinAndKeepsNothing) {
    log_in(3'600'000);
    const Config before = get_config(*f.fx.engine);
    f.fx.new_logs();
    // The identifier reaches the service as given, blanks and all.
    stub.reply("/data-api/Club/ u1 ", StubReply::json(200, R"({"device_pin":"0042","name":"North Runners"})"));
    EXPECT_EQ(f.call("club_pin", {{"uuid", " u1 "}}), ok_answer(R"({"name":"North Runners","pin":"0042"})"));
    // The stub is set up with the plain path, while the recorded target shows the encoded form, in
    // which each blank becomes %20.
    EXPECT_EQ(stub.requests().back().target, "/data-api/Club/%20u1%20");
    stub.reply("/data-api/Club/u2", StubReply::json(200, R"({"device_pin":17})"));
    // A PIN sent as a number is answered as a string, and a missing name becomes an empty one.
    EXPECT_EQ(f.call("club_pin", {{"uuid", "u2"}}), ok_answer(R"({"name":"","pin":"17"})"));
    stub.reply("/data-api/Club/u3", StubReply::json(500, "down"));
    EXPECT_EQ(f.call("club_pin", {{"uuid", "u3"}}), error_answer("Moxen returned 500: down"));
    EXPECT_EQ(get_config(*f.fx.engine), before);
    EXPECT_TRUE(f.fx.new_logs().empty());
}

TEST_F(ClubPinCommand, StalledRefreshDoesNotHoldUpLoginForget) {
    log_in(0);  // due: the job refreshes first
    stub.reply("/data-api/token", StubReply::never());
    auto pin = call_async(f, "club_pin", {{"uuid", "u1"}});
    // Once the token request has arrived, the job is in the middle of its refresh, so login_forget
    // falls into that gap.
    ASSERT_TRUE(stub.wait_for("/data-api/token", 1));

    // An immediate command on the calling thread: it must not wait for the
    // refresh, which the stand-in holds until it stops.
    EXPECT_EQ(f.call("login_forget"), ok_answer("null"));
    // A wait of zero seconds just looks: timeout means that the job is still running, so
    // login_forget has overtaken it.
    EXPECT_EQ(pin.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(session(), std::nullopt);

    stub.stop();
    EXPECT_FALSE(pin.get().ok);
    // The refresh that ended late must not bring the forgotten session back, and without a session
    // no PIN is requested.
    EXPECT_EQ(session(), std::nullopt);
    EXPECT_EQ(stub.count("/data-api/Club/u1"), 0u);
}

TEST_F(ClubPinCommand, RefreshEndingAfterTheSessionChangedLeavesItAsItIsNow) {
    struct Case {
        const char* name;
        std::optional<LoginSession> meanwhile;  // nullopt: forgotten
        Answer answer;
    };
    // Its tokens differ from those of log_in and of the refresh, so the final comparison shows
    // which of the three sessions was kept.
    const LoginSession newer{"access-9", std::string("refresh-9"), f.fx.clock->now_ms() + 3'600'000};
    const std::vector<Case> cases = {
        {"forgotten", std::nullopt, error_answer("not logged in")},
        {"replaced by a new login", newer, ok_answer(R"({"name":"N","pin":"7"})")},
    };
    stub.reply("/data-api/Club/u1", StubReply::json(200, R"({"name":"N","device_pin":"7"})"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log_in(0);
        std::promise<void> gate;
        // A shared future can be copied, so the handler can hold its own copy and wait on it until
        // the test opens the gate.
        std::shared_future<void> opened = gate.get_future().share();
        stub.handle("/data-api/token", [opened](const StubRequest&) {
            opened.wait();
            return StubReply::json(200, R"({"access_token":"access-2","refresh_token":"refresh-2","expires_in":3600})");
        });
        // Both cases use the same stub, so its count carries over. The second case must wait for
        // one request more than before, not for the first.
        const size_t refreshes = stub.count("/data-api/token");
        auto pin = call_async(f, "club_pin", {{"uuid", "u1"}});
        ASSERT_TRUE(stub.wait_for("/data-api/token", refreshes + 1));
        {
            std::lock_guard lock(f.state->auth->login_session_mu);
            // The session changes while the refresh is held at the gate. The lock can be had here
            // because the job does not keep it during the request.
            f.state->auth->login_session = c.meanwhile;
        }
        gate.set_value();
        EXPECT_EQ(pin.get(), c.answer);
        // The access-2 from the refresh must not be written over what is there now: the session
        // stays forgotten in one case and access-9 in the other.
        EXPECT_EQ(session(), c.meanwhile);
    }
}

}  // namespace
}  // namespace talven::testing

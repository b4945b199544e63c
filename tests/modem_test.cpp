// The modem's command mode through the real Link: against the simulated
// modem, against a scripted modem on a pseudo-terminal, and beside the
// polling daemon. Guard times and time-outs are shortened except in one
// test that runs a whole dialogue at its real pace.
#include "engine/modem_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/daemon.h"
#include "engine/engine.h"
#include "fake_clock.h"
#include "fake_modem.h"
#include "platform/serial_port.h"
#include "pty_modem.h"
#include "radio/sim.h"

namespace talven {
namespace {

using testing::FakeModemRig;
using testing::poll_until;
using testing::PtyModem;
using ::testing::ElementsAre;

// The pty tests and those that open their own Link use this set. They copy it and raise guard_ms
// when a dialogue must stay in progress long enough to be watched, or set escape_timeout_ms when
// silence is the expected outcome. The first value is the guard time; it is the one in which
// SIM_FAST differs.
constexpr ModemTimings FAST{20, 1000, 1000, 5};
// A job on the simulator opens its Link and at once begins the guard time;
// the reader must have taken the noise line of the open before busy is set,
// or the noise would be read as the modem's answer. A real guard time leaves
// ample room; this one still leaves some on a loaded machine.
constexpr ModemTimings SIM_FAST{250, 1000, 1000, 5};

std::optional<uint32_t> stored_network(Engine& e) { return get_config(e).modemNetwork; }

// Parses the file anew on each call, so it shows what reached the disk, while stored_network asks
// the Engine. A test that uses both checks that the two agree.
nlohmann::json config_file(const FakeModemRig& rig) {
    return nlohmann::json::parse(testing::read_file(rig.dir / "talven_config.json"));
}

// The slot holds a Link while a job works on a temporary one of its own; a job that borrows the
// daemon's Link leaves it empty. The lock is needed because tests poll this while the job's thread
// fills and clears the pointer.
bool slot_empty(Engine& e) {
    std::lock_guard lock(e.modem_mu);
    return e.modem_link == nullptr;
}

// ---- the answer to "ATHP" -------------------------------------------------

TEST(NetworkReply, ReadAsHexadecimal) {
    struct Case {
        const char* reply;
        // nullopt means that the reply gave no usable number, which is not the same as network 0.
        std::optional<uint32_t> n;
    };
    // The table fixes the edges. "0x5" gives 0 because the digits end at the x. A plus sign is
    // accepted when the number is the whole reply, but not with text after it. 100000000 is one
    // more than 32 bits can hold and gives no network, rather than wrapping round to 0.
    const Case cases[] = {
        {"7", 7},   {"0A", 10}, {"A", 10},         {"a", 10},          {"+C", 12},
        {"1F", 31}, {"7 OK", 7}, {"0x5", 0},       {"FFFFFFFF", 0xFFFFFFFF},
        {"XYZ", std::nullopt},   {"", std::nullopt}, {"100000000", std::nullopt}, {"-1", std::nullopt},
        {"+7 OK", std::nullopt}, {"100000000 OK", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_network_reply(c.reply), c.n) << c.reply;
}

// ---- against the simulator ------------------------------------------------

struct SimRig : ::testing::Test {
    FakeModemRig rig;
    // TimesFlowInOnceEach casts sim->clock back to FakeClock, so a clock of another type here
    // would break that cast.
    std::shared_ptr<Sim> sim = make_sim(std::make_shared<testing::FakeClock>(), Zone::utc());

    // The jobs take the port's path from the settings and open it through the Engine's
    // port_opener. With both replaced, a dialogue ends up at the same Sim that the two helpers
    // below look into.
    SimRig() {
        rig.engine->port_opener = sim_port_opener(sim);
        rig.configure([](Config& c) { c.selectedPortPath = "sim"; });
    }
    uint32_t sim_network() {
        std::lock_guard lock(sim->mu);
        return sim->state.network;
    }
    bool sim_in_command_mode() {
        std::lock_guard lock(sim->mu);
        return sim->state.command_mode;
    }
};

TEST_F(SimRig, ReadGivesSevenAndKeepsIt) {
    // No daemon runs here, so the job opens a temporary Link of its own; hence SIM_FAST and its
    // longer guard time.
    auto n = read_modem_network_job(rig.engine, SIM_FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 7u);
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Modem network is 7"));
    EXPECT_EQ(stored_network(*rig.engine), 7u);
    EXPECT_EQ(config_file(rig)["modemNetwork"], 7);
    EXPECT_TRUE(slot_empty(*rig.engine));
    EXPECT_FALSE(sim_in_command_mode());
    EXPECT_GE(rig.notified->load(), 3);  // slot filled, slot emptied, outcome
}

TEST_F(SimRig, ProgramThreeThenReadThree) {
    auto done = program_modem_network_job(rig.engine, 3, SIM_FAST);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_THAT(rig.new_logs(),
                ElementsAre("WARN Programming the modem to network 3", "SUCCESS Modem programmed to network 3"));
    EXPECT_EQ(stored_network(*rig.engine), 3u);
    // The setting alone would not show that the modem took the value, so the simulator's own state
    // is checked as well.
    EXPECT_EQ(sim_network(), 3u);
    EXPECT_FALSE(sim_in_command_mode());

    // The second job opens a new Link, so 3 must have outlived the Link that programmed it.
    auto n = read_modem_network_job(rig.engine, SIM_FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 3u);
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Modem network is 3"));
}

// The modem reads the network back in hexadecimal ("C" for 12): a network
// above 9 written correctly is not reported failed.
TEST_F(SimRig, ProgramAboveNineReadsBackByValue) {
    auto done = program_modem_network_job(rig.engine, 12, SIM_FAST);
    ASSERT_TRUE(done.ok()) << done.error();
    EXPECT_EQ(stored_network(*rig.engine), 12u);
    auto n = read_modem_network_job(rig.engine, SIM_FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 12u);
}

TEST_F(SimRig, WholeReadAtTheRealPace) {
    // No timings are passed, so the defaults apply. There is just a lower bound, because the guard
    // time must pass whatever the machine does, while an upper bound would depend on its load.
    const auto start = std::chrono::steady_clock::now();
    auto n = read_modem_network_job(rig.engine);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(GUARD_TIME_MS));
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 7u);
}

TEST_F(SimRig, NoSelectedPort) {
    // A network is stored first so that the failed read can be seen to clear it: 5 becomes
    // nullopt.
    rig.configure([](Config& c) {
        c.selectedPortPath.reset();
        c.modemNetwork = 5;
    });
    auto n = read_modem_network_job(rig.engine, SIM_FAST);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "Choose the modem's serial port first");
    EXPECT_THAT(rig.new_logs(), ElementsAre("ERROR Couldn't read the modem: Choose the modem's serial port first"));
    EXPECT_EQ(stored_network(*rig.engine), std::nullopt);

    // Programming reports the same, and leaves the settings alone.
    rig.configure([](Config& c) { c.modemNetwork = 5; });
    // The read above has just cleared the network, so 5 was put back. Failed programming keeps it,
    // unlike a failed read.
    auto done = program_modem_network_job(rig.engine, 4, SIM_FAST);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "Choose the modem's serial port first");
    EXPECT_THAT(rig.new_logs(),
                ElementsAre("WARN Programming the modem to network 4",
                            "ERROR Reprogramming the modem failed: Choose the modem's serial port first"));
    EXPECT_EQ(stored_network(*rig.engine), 5u);
}

TEST_F(SimRig, SecondDialogueOnTheSameLinkIsRefusedAtOnce) {
    auto link = open_link(rig.engine, "sim");
    ASSERT_TRUE(link.ok());
    ModemTimings slow = FAST;
    // The first dialogue now sits in its guard time for 400 ms, which leaves room for both
    // refusals to happen while it holds the Link.
    slow.guard_ms = 400;
    // A Result needs some content before the thread assigns the real one. If the thread never got
    // that far, "not run" would appear in the failure message.
    Result<ModemNetwork> first = fail(std::string("not run"));
    std::thread t([&] { first = read_network(*link.value(), slow); });
    // Without this wait the second call could reach the Link before the thread does, and the roles
    // would be swapped.
    ASSERT_TRUE(poll_until([&] { return link.value()->busy.load(); }));
    const auto start = std::chrono::steady_clock::now();
    auto second = read_network(*link.value(), slow);
    auto refused_after = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "the modem is already busy");
    // The limit lies below the 400 ms guard time, so a call that sat out its own guard time before
    // noticing the busy flag would exceed it.
    EXPECT_LT(refused_after, std::chrono::milliseconds(300));  // no guard time of its own
    auto programmed = program_network(*link.value(), 2, slow);
    ASSERT_FALSE(programmed.ok());
    EXPECT_EQ(programmed.error(), "the modem is already busy");
    EXPECT_TRUE(link.value()->busy.load());  // the refusals left the flag alone
    t.join();
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), 7u);
    EXPECT_FALSE(link.value()->busy.load());
    stop_link(*link.value());
}

TEST_F(SimRig, SecondJobWhileTheSlotIsTakenIsRefused) {
    rig.configure([](Config& c) { c.modemNetwork = 7; });
    ModemTimings slow = FAST;
    slow.guard_ms = 400;
    Result<ModemNetwork> first = fail(std::string("not run"));
    std::thread t([&] { first = read_modem_network_job(rig.engine, slow); });
    // A filled slot shows that the first job has claimed it and is still at work, so the next job
    // is certain to come second.
    ASSERT_TRUE(poll_until([&] { return !slot_empty(*rig.engine); }));
    auto second = read_modem_network_job(rig.engine, SIM_FAST);
    t.join();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "the modem is already busy");
    // The first job logs to the same place, so this looks for one line instead of comparing the
    // whole list.
    EXPECT_TRUE(rig.logged("ERROR Couldn't read the modem: the modem is already busy"));
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(first.value(), 7u);
    EXPECT_TRUE(slot_empty(*rig.engine));
}

TEST_F(SimRig, ClosedLinkFailsTheEscapeAndClearsBusy) {
    auto link = open_link(rig.engine, "sim");
    ASSERT_TRUE(link.ok());
    stop_link(*link.value());
    auto n = read_network(*link.value(), FAST);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "the port is closed");
    // The early way out must clear the flag too, or later dialogues on this Link would be turned
    // away as busy instead of being told that the port is closed.
    EXPECT_FALSE(link.value()->busy.load());
}

// ---- against a scripted modem on a pseudo-terminal ------------------------

// Plays the modem on the far end of a pty: every command ("+++" or a line
// ended by CR, without it) is recorded and answered with the script's
// pieces, sent 60 ms apart.
class ScriptedModem {
public:
    using Script = std::function<std::vector<std::string>(const std::string& command)>;

    explicit ScriptedModem(Script script) : script_(std::move(script)), thread_([this] { run(); }) {}
    // The thread uses the other members, so it has to end before they are destroyed. run() looks
    // at stop_ between two receives.
    ~ScriptedModem() {
        stop_ = true;
        thread_.join();
    }
    std::string path() const { return pty_.path(); }
    // Returns a copy made under the lock, since run() may be appending at the same moment.
    std::vector<std::string> commands() {
        std::lock_guard lock(mu_);
        return commands_;
    }

private:
    void run() {
        std::string buffer;
        while (!stop_) {
            // A command can arrive split over several reads, and one read can hold several
            // commands. The buffer keeps what is unfinished, and the inner loop takes out whatever
            // is complete.
            buffer += pty_.receive(1, 10);
            for (;;) {
                std::string command;
                // The escape has no CR, so it must be recognised before the search for one.
                // Otherwise "+++" would wait in the buffer unanswered, and a following "ATHP\r"
                // would come out joined to it as "+++ATHP".
                if (buffer.rfind("+++", 0) == 0) {
                    command = "+++";
                    buffer.erase(0, 3);
                } else if (auto cr = buffer.find('\r'); cr != std::string::npos) {
                    command = buffer.substr(0, cr);
                    buffer.erase(0, cr + 1);
                } else {
                    break;
                }
                {
                    // The command is recorded before it is answered, so once a dialogue has seen a
                    // reply, commands() already lists what caused it. The lock ends before the
                    // script and the pauses, which therefore do not hold up commands().
                    std::lock_guard lock(mu_);
                    commands_.push_back(command);
                }
                bool first = true;
                for (const auto& piece : script_(command)) {
                    // The pause comes between pieces, not before the first: {"O", "K\r"} sends "O"
                    // at once and the rest 60 ms later.
                    if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(60));
                    first = false;
                    pty_.send(piece);
                }
            }
        }
    }

    PtyModem pty_;
    Script script_;
    std::mutex mu_;
    std::vector<std::string> commands_;
    std::atomic<bool> stop_{false};
    // Must stay the last member. Members are initialised in the order of declaration, and run()
    // starts using the pty, the script, the mutex, the list and stop_ as soon as the thread
    // exists.
    std::thread thread_;
};

// A modem that behaves: "OK" to everything, "1" to ATDT and ATMK, `network`
// (hexadecimal) to ATHP.
ScriptedModem::Script good_modem(std::string network = "5") {
    return [network](const std::string& c) -> std::vector<std::string> {
        if (c == "ATHP") return {network + "\r"};
        // The match is on the whole command, so this answers the query "ATDT", while the setting
        // "ATDT 1" falls through to "OK".
        if (c == "ATDT" || c == "ATMK") return {"1\r"};
        return {"OK\r"};
    };
}

struct PtyRig : ::testing::Test {
    FakeModemRig rig;
    PtyRig() { rig.engine->port_opener = serial_port_opener(); }

    // On failure this records the error and returns null, and an EXPECT does not end the test.
    // Callers therefore check the pointer with ASSERT_TRUE before they use it.
    std::shared_ptr<Link> open(ScriptedModem& modem) {
        auto link = open_link(rig.engine, modem.path());
        EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text);
        return link.ok() ? link.value() : nullptr;
    }
};

TEST_F(PtyRig, EscapeAnsweredInLowerCaseFailsWithoutAtcn) {
    ScriptedModem modem([](const std::string&) { return std::vector<std::string>{"ok\r"}; });
    auto link = open(modem);
    ASSERT_TRUE(link);
    auto n = read_network(*link, FAST);
    ASSERT_FALSE(n.ok());
    // The reply to the escape must be "OK" in capitals. The later steps are less strict, as
    // ProgramSendsTheStepsInOrderAndTakesLowerCaseOk shows.
    EXPECT_EQ(n.error(), "the modem didn't enter command mode (replied \"ok\")");
    EXPECT_FALSE(link->busy.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // anything sent would have arrived
    // Since the escape was not confirmed, the modem does not count as being in command mode and no
    // ATCN follows.
    EXPECT_THAT(modem.commands(), ElementsAre("+++"));
    stop_link(*link);
}

TEST_F(PtyRig, SilenceToTheEscape) {
    ScriptedModem modem([](const std::string&) { return std::vector<std::string>{}; });
    auto link = open(modem);
    ASSERT_TRUE(link);
    ModemTimings t = FAST;
    // The test sits out this time-out in full, so it is kept short.
    t.escape_timeout_ms = 300;
    auto n = read_network(*link, t);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "no reply from the modem to +++");
    EXPECT_FALSE(link->busy.load());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_THAT(modem.commands(), ElementsAre("+++"));
    stop_link(*link);
}

// "O" alone is half a word, not the reply: the escape passes once "K" and
// its CR follow.
TEST_F(PtyRig, ReplyInPiecesIsTakenWhole) {
    ScriptedModem modem([](const std::string& c) -> std::vector<std::string> {
        if (c == "+++") return {"O", "K\r"};
        // Taken after its first piece this reply would read as 0; whole, it is hexadecimal 0A,
        // which is 10.
        if (c == "ATHP") return {"0", "A\r"};
        return {"OK\r"};
    });
    auto link = open(modem);
    ASSERT_TRUE(link);
    auto n = read_network(*link, FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 10u);
    EXPECT_THAT(modem.commands(), ElementsAre("+++", "ATHP", "ATCN"));
    stop_link(*link);
}

TEST_F(PtyRig, RadioFrameBeforeTheReplyIsPassedOver) {
    ScriptedModem modem([](const std::string& c) -> std::vector<std::string> {
        // One piece with three lines: a radio frame, an empty line and the real reply. The escape
        // has to skip the first two and still find "OK".
        if (c == "+++") return {"{AK 1}3ebc\r\n\r\nOK\r"};
        // Here the frame comes in a piece of its own, and the reply follows with a leading blank
        // and a trailing OK. The result must still be 7.
        if (c == "ATHP") return {"{TX 2: Low Battery}0000\r\n", " 7 OK\r\n"};
        return {"OK\r"};
    });
    auto link = open(modem);
    ASSERT_TRUE(link);
    auto n = read_network(*link, FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(n.value(), 7u);
    stop_link(*link);
}

TEST_F(PtyRig, UnexpectedReplyToAthpStillLeavesCommandMode) {
    ScriptedModem modem(good_modem("XYZ"));
    auto link = open(modem);
    ASSERT_TRUE(link);
    auto n = read_network(*link, FAST);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "unexpected reply \"XYZ\"");
    // Here the escape had succeeded, so ATCN must be sent although the step after it failed;
    // otherwise the modem would be left in command mode.
    EXPECT_THAT(modem.commands(), ElementsAre("+++", "ATHP", "ATCN"));
    EXPECT_FALSE(link->busy.load());
    stop_link(*link);
}

TEST_F(PtyRig, ProgramSendsTheStepsInOrderAndTakesLowerCaseOk) {
    ScriptedModem modem([](const std::string& c) -> std::vector<std::string> {
        if (c == "+++") return {"OK\r"};
        if (c == "ATHP") return {"4\r"};
        if (c == "ATDT" || c == "ATMK") return {"1\r"};
        return {"ok\r"};
    });
    auto link = open(modem);
    ASSERT_TRUE(link);
    auto done = program_network(*link, 4, FAST);
    ASSERT_TRUE(done.ok()) << done.error();
    // The commands with a value set the modem and ATWR follows them. The same names without a
    // value then read the settings back, to be compared with 1, 1 and the wanted network. ATCN
    // comes last.
    EXPECT_THAT(modem.commands(), ElementsAre("+++", "ATRE", "ATDT 1", "ATMK 1", "ATHP 4", "ATWR", "ATDT", "ATMK",
                                              "ATHP", "ATCN"));
    stop_link(*link);
}

TEST_F(PtyRig, ProgramJobStepFailsAfterTheEscape) {
    ScriptedModem modem([](const std::string& c) -> std::vector<std::string> {
        // The modem says OK to "ATDT 1" but reports 0 when asked, so the failure shows up in the
        // reading back and not in the setting.
        if (c == "ATDT") return {"0\r"};
        if (c == "ATMK") return {"1\r"};
        return {"OK\r"};
    });
    rig.configure([&](Config& c) {
        c.selectedPortPath = modem.path();
        c.modemNetwork = 2;
    });
    auto done = program_modem_network_job(rig.engine, 4, FAST);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error(), "ATDT replied \"0\", expected \"1\"");
    EXPECT_THAT(rig.new_logs(), ElementsAre("WARN Programming the modem to network 4",
                                            "ERROR Reprogramming the modem failed: ATDT replied \"0\", expected \"1\""));
    // ATHP 4 and ATWR were both answered with OK, yet the stored network stays at 2, because the
    // new one is kept only after the whole dialogue has succeeded.
    EXPECT_EQ(stored_network(*rig.engine), 2u);
    // The dialogue breaks off at the first wrong answer, so ATMK and ATHP are not queried, but
    // ATCN still goes out.
    EXPECT_THAT(modem.commands(),
                ElementsAre("+++", "ATRE", "ATDT 1", "ATMK 1", "ATHP 4", "ATWR", "ATDT", "ATCN"));
    EXPECT_TRUE(slot_empty(*rig.engine));
}

TEST_F(PtyRig, FailedReadForgetsTheNetworkInTheFile) {
    // Atomic because the test changes it while the script reads it on the modem's thread.
    std::atomic<bool> answer{true};
    ScriptedModem modem([&](const std::string& c) -> std::vector<std::string> {
        if (!answer) return {};
        return good_modem("5")(c);
    });
    rig.configure([&](Config& c) { c.selectedPortPath = modem.path(); });
    auto n = read_modem_network_job(rig.engine, FAST);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(config_file(rig)["modemNetwork"], 5);

    answer = false;
    ModemTimings t = FAST;
    t.escape_timeout_ms = 200;
    n = read_modem_network_job(rig.engine, t);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error(), "no reply from the modem to +++");
    EXPECT_TRUE(rig.logged("ERROR Couldn't read the modem: no reply from the modem to +++"));
    EXPECT_EQ(stored_network(*rig.engine), std::nullopt);
    // Holds for a stored null and for a missing key alike, since operator[] on a json that isn't
    // const adds a missing key as null.
    EXPECT_TRUE(config_file(rig)["modemNetwork"].is_null());
}

// A start that waits for the slot must find the port free the moment the
// slot empties: the temporary Link is closed first.
TEST_F(PtyRig, TemporaryLinkIsClosedBeforeTheSlotIsReleased) {
    ScriptedModem modem(good_modem("5"));
    const std::string path = modem.path();
    rig.configure([&](Config& c) { c.selectedPortPath = path; });
    std::atomic<int> claims{0}, reopened{0}, refused{0};
    std::string refusal;
    // The notifier is called while the job is under way, so it can try the port at the very event
    // that shows the slot empty. A check after the job had returned would come too late to see a
    // wrong order.
    set_notifier(*rig.engine, std::make_shared<std::function<void(const UiEvent&)>>([&](const UiEvent&) {
                     bool empty;
                     {
                         std::lock_guard lock(rig.engine->modem_mu);
                         empty = rig.engine->modem_link == nullptr;
                     }
                     if (!empty) {
                         ++claims;
                         return;
                     }
                     // Events before the slot was first filled also find it empty, but they say
                     // nothing about its release.
                     if (claims == 0) return;
                     // A Link still open at this point would make the opening fail. The halves go
                     // out of scope with the callback, so a later event can try again.
                     auto halves = open_serial_port(path);
                     if (halves.ok()) {
                         ++reopened;
                     } else {
                         ++refused;
                         refusal = halves.error().text;
                     }
                 }));
    auto n = read_modem_network_job(rig.engine, FAST);
    // The callback refers to local variables of this test, while the Engine belongs to the fixture
    // and outlives them, so it is removed before they go.
    set_notifier(*rig.engine, nullptr);
    ASSERT_TRUE(n.ok()) << n.error();
    EXPECT_EQ(claims.load(), 1);
    EXPECT_GE(reopened.load(), 1);
    EXPECT_EQ(refused.load(), 0) << refusal;
}

TEST_F(PtyRig, StartWaitsForTheDialogueAndThenOpensThePort) {
    ScriptedModem modem(good_modem("5"));
    rig.configure([&](Config& c) { c.selectedPortPath = modem.path(); });
    ModemTimings slow = FAST;
    slow.guard_ms = 300;
    Result<ModemNetwork> read = fail(std::string("not run"));
    std::thread job([&] { read = read_modem_network_job(rig.engine, slow); });
    ASSERT_TRUE(poll_until([&] { return !slot_empty(*rig.engine); }));
    // Called while the job still holds the port. It has to wait for the slot to empty instead of
    // failing to open a port in use.
    auto started = start_daemon(rig.engine);
    job.join();
    ASSERT_TRUE(read.ok()) << read.error();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_TRUE(rig.run().running);
    stop_daemon(*rig.engine);
}

// ---- beside the polling daemon on the simulator ---------------------------

// Records every write to the simulator with the moment it began.
struct WriteLog {
    std::mutex mu;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> writes;
};

class RecordingWriter final : public PortWriter {
public:
    RecordingWriter(std::unique_ptr<PortWriter> inner, std::shared_ptr<WriteLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}
    IoResult<size_t> write(const uint8_t* data, size_t len) override {
        {
            // The entry is made before the bytes are passed on, so its time is the start of the
            // write. The lock is released first, so a slow write does not block a reader of the
            // log.
            std::lock_guard lock(log_->mu);
            log_->writes.emplace_back(std::string(data, data + len), std::chrono::steady_clock::now());
        }
        return inner_->write(data, len);
    }
    IoResult<void> flush() override { return inner_->flush(); }

private:
    std::unique_ptr<PortWriter> inner_;
    std::shared_ptr<WriteLog> log_;
};

struct DaemonOnSim : SimRig {
    std::shared_ptr<WriteLog> writes = std::make_shared<WriteLog>();

    DaemonOnSim() {
        auto sim_opener = sim_port_opener(sim);
        auto log = writes;
        // This replaces the opener that SimRig's constructor installed. The lambda holds its own
        // shared pointers to the simulator's opener and the log, so it does not depend on the
        // fixture's members.
        rig.engine->port_opener = std::make_shared<std::function<IoResult<PortHalves>(const std::string&)>>(
            [sim_opener, log](const std::string& name) -> IoResult<PortHalves> {
                auto halves = (*sim_opener)(name);
                if (!halves) return halves;
                halves->writer = std::make_unique<RecordingWriter>(std::move(halves->writer), log);
                return halves;
            });
        rig.configure([](Config& c) { c.maxDevices = 2; });
    }

    // A multiset ignores the order of arrival but keeps duplicates, so a time stored twice shows
    // up as an extra bib.
    std::multiset<std::string> bibs(uint32_t device) {
        std::multiset<std::string> out;
        std::lock_guard lock(rig.engine->store_mu);
        for (const auto& r : rig.engine->store.records)
            if (r.deviceNum == device) out.insert(r.enteredBib);
        return out;
    }
    size_t record_count() {
        std::lock_guard lock(rig.engine->store_mu);
        return rig.engine->store.records.size();
    }
};

TEST_F(DaemonOnSim, TimesFlowInOnceEach) {
    ASSERT_TRUE(start_daemon(rig.engine).ok());
    ASSERT_TRUE(poll_until([&] { return record_count() >= 3; }, 10000));
    EXPECT_EQ(bibs(1), (std::multiset<std::string>{"12", "13", "14"}));

    // One tick of the ticker: seven seconds on the simulator's clock.
    int ticks = 0;
    auto sim_clock = std::static_pointer_cast<testing::FakeClock>(sim->clock);
    // The condition is true at 0 and false at 1, so the ticker makes one round and returns.
    sim_ticker(sim, [&] { return ticks++ < 1; });
    EXPECT_EQ(sim_clock->slept_ms(), 7000);
    ASSERT_TRUE(poll_until([&] { return record_count() >= 4; }, 10000));
    EXPECT_EQ(bibs(1), (std::multiset<std::string>{"12", "13", "14", "101"}));

    // Polls go on repeating the last record; nothing is stored twice.
    rig.let_pass_ms(3000);
    EXPECT_EQ(record_count(), 4u);
    sim_tick(*sim, 101);  // the ticker's second time, for timer 2
    ASSERT_TRUE(poll_until([&] { return record_count() >= 5; }, 10000));
    EXPECT_EQ(bibs(2), (std::multiset<std::string>{"102"}));
    rig.let_pass_ms(3000);
    EXPECT_EQ(record_count(), 5u);
}

// The poll thread keeps writing frames right up to the dialogue: the guard
// time before each "+++" is real silence, and only commands go out until
// "ATCN".
TEST_F(DaemonOnSim, DialogueOnTheDaemonsLinkKeepsTheGuardTimeSilent) {
    ASSERT_TRUE(start_daemon(rig.engine).ok());
    auto link = rig.daemon_link();
    ASSERT_TRUE(link);
    // Three records are what the simulator holds at the start. Waiting for them shows that polling
    // is in full swing, and a fourth can then come only from the later sim_tick.
    ASSERT_TRUE(poll_until([&] { return record_count() >= 3; }, 10000));

    auto probing = std::make_shared<std::atomic<bool>>(false);
    // The Engine keeps this callback, so it captures a plain pointer to the Engine; a shared one
    // would make the Engine own itself.
    set_notifier(*rig.engine, std::make_shared<std::function<void(const UiEvent&)>>(
                                  [probing, engine = rig.engine.get()](const UiEvent&) {
                                      std::lock_guard lock(engine->modem_mu);
                                      if (engine->modem_link) probing->store(true);
                                  }));
    // A value other than the modem's 7, so that the check further down shows that the read
    // replaced it.
    rig.configure([](Config& c) { c.modemNetwork = 9; });
    ModemTimings t = FAST;
    t.guard_ms = 300;
    // The second round shows that the first left the daemon's Link fit for another dialogue.
    for (int round = 0; round < 2; ++round) {
        auto n = read_modem_network_job(rig.engine, t);
        ASSERT_TRUE(n.ok()) << n.error();
        EXPECT_EQ(n.value(), 7u);
    }
    EXPECT_FALSE(probing->load());  // the daemon's Link was used, no temporary one
    EXPECT_EQ(rig.daemon_link(), link);
    EXPECT_EQ(stored_network(*rig.engine), 7u);

    // Polling goes on after the dialogues.
    sim_tick(*sim, 100);
    EXPECT_TRUE(poll_until([&] { return record_count() >= 4; }, 10000));
    // The daemon is stopped first so that the log below is complete.
    stop_daemon(*rig.engine);

    std::lock_guard lock(writes->mu);
    const auto& w = writes->writes;
    int dialogues = 0;
    for (size_t i = 0; i < w.size(); ++i) {
        if (w[i].first != "+++") continue;
        ++dialogues;
        ASSERT_GT(i, 0u);
        // The entry before "+++" is the last thing written before the escape. The gap between the
        // starts of the two writes must cover the whole 300 ms guard time.
        EXPECT_GE(w[i].second - w[i - 1].second, std::chrono::milliseconds(300))
            << "written during the guard time: " << w[i - 1].first;
        // From the escape to ATCN each write must begin with "AT"; a poll frame in between would
        // reach the modem as a command. If ATCN is missing, j runs to the end of the log and the
        // check after the loop fails.
        size_t j = i + 1;
        for (; j < w.size() && w[j].first != "ATCN\r"; ++j)
            EXPECT_EQ(w[j].first.rfind("AT", 0), 0u) << "written in command mode: " << w[j].first;
        EXPECT_LT(j, w.size());  // the dialogue ended with ATCN
    }
    // Without this count the loop would also pass on a log that holds no escape.
    EXPECT_EQ(dialogues, 2);
}

}  // namespace
}  // namespace talven

// The Link on a real pseudo-terminal: the test holds the far end as the
// modem; lines reach the engine's line handler, seen through the log.
#include "radio/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>

#include "engine/daemon.h"
#include "engine/engine.h"
#include "engine/flush_worker.h"
#include "engine_fixture.h"
#include "base/log.h"
#include "platform/serial_port.h"
#include "radio/line_framer.h"
#include "radio/protocol.h"
#include "radio/sim.h"
#include "pty_modem.h"
#include "temp_dir.h"
#include "store/records_json.h"

namespace talven {
namespace {

// Bytes sent by the far end that the terminal side has not read yet
// (0 when it cannot be asked).
int unread_by_device(const testing::PtyModem& modem) {
    int fd = ::open(modem.device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    int n = 0;
    if (::ioctl(fd, FIONREAD, &n) != 0) n = 0;
    ::close(fd);
    return n;
}

using testing::PtyModem;
using testing::poll_until;

// An Engine on the real serial opener whose log entries the test can read.
struct LinkFixture : ::testing::Test {
    testing::TempDir dir;
    std::mutex mu;
    std::vector<std::string> messages;
    std::shared_ptr<Engine> engine;

    LinkFixture() {
        auto logger = std::make_shared<Logger>(std::nullopt, false);
        logger->set_listener([this](const LogEntry& e) {
            std::lock_guard lock(mu);
            messages.push_back(e.message);
        });
        EngineParts parts;
        parts.store.data_dir = dir.path();
        parts.logger = logger;
        parts.port_opener = serial_port_opener();
        engine = make_engine(std::move(parts));
    }

    size_t count(const std::string& message) {
        std::lock_guard lock(mu);
        return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
    }
    bool logged(const std::string& message, int timeout_ms = 2000) {
        return poll_until([&] { return count(message) > 0; }, timeout_ms);
    }

    std::shared_ptr<Link> open(PtyModem& modem) {
        auto link = open_link(engine, modem.path());
        EXPECT_TRUE(link.ok()) << (link.ok() ? "" : link.error().text);
        return link.ok() ? link.value() : nullptr;
    }
};

// Whether a descriptor of this process refers to `device`.
bool holds_open(const std::string& device) {
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(fd.path(), ec);
        if (!ec && target.string().rfind(device, 0) == 0) return true;
    }
    return false;
}

// A status line from timer 5; the handler logs it as "Talven #5: {text}".
std::string status_line(const std::string& text) { return build_frame("TX 5: " + text); }

// The framer alone: byte streams in, lines out.
TEST(LineFramer, CutsAtCrLfAcrossFeedsAndDropsOverlongRuns) {
    LineFramer framer(8);
    std::vector<std::string> lines;
    auto feed = [&](std::string_view bytes) {
        framer.feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                    [&](std::string_view line) { lines.emplace_back(line); });
    };
    feed("ab\r");
    feed("\ncd\r\nx\ry\nz");  // a lone CR or LF ends nothing
    feed("\r\n");
    feed("123456789");  // beyond 8 bytes without an end: dropped
    feed("q\r\n");
    feed("\r\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"ab\r\n", "cd\r\n", "x\ry\nz\r\n", "q\r\n", "\r\n"}));
}

TEST(LineFramer, AThrowingHandlerLeavesTheNextLineWhole) {
    LineFramer framer;
    std::vector<std::string> lines;
    const std::string bytes = "bad\r\ngood\r\n";
    auto handler = [&](std::string_view line) {
        if (line == "bad\r\n") throw std::runtime_error("handler failed");
        lines.emplace_back(line);
    };
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_THROW(framer.feed(data, 5, handler), std::runtime_error);
    framer.feed(data + 5, bytes.size() - 5, handler);
    EXPECT_EQ(lines, (std::vector<std::string>{"good\r\n"}));
}

TEST_F(LinkFixture, NoisyFirstLineAfterOpenIsDroppedLaterLinesArriveWholeAndInOrder) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);

    modem.send(std::string("\x00\x7F\x7E\r\n", 5));  // what the simulator sends on opening
    modem.send(status_line("second") + status_line("third"));  // two lines in one read
    // One line over three writes, handed over once.
    std::string split = status_line("split");
    modem.send(split.substr(0, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    modem.send(split.substr(5, 6));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    modem.send(split.substr(11));
    modem.send(status_line("end"));

    ASSERT_TRUE(logged("Talven #5: end"));
    std::lock_guard lock(mu);
    std::vector<std::string> talk;
    for (auto& m : messages)
        if (m.rfind("Talven #5: ", 0) == 0) talk.push_back(m);
    EXPECT_EQ(talk, (std::vector<std::string>{"Talven #5: second", "Talven #5: third", "Talven #5: split",
                                              "Talven #5: end"}));
}

// The first line after opening goes to the handler only when it is a
// whole frame whose check holds; anything else is dropped without a word.
TEST_F(LinkFixture, FirstLineAfterOpenIsHandledOnlyWhenItIsAValidFrame) {
    const std::string identity = build_frame("TX 1: ID A1B2");
    std::string bad_check = identity;
    bad_check[bad_check.size() - 3] = bad_check[bad_check.size() - 3] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string first;
        bool handled;
    };
    for (const Case& c : {Case{"identity frame", identity, true}, Case{"wrong check", bad_check, false},
                          Case{"tail of a frame", identity.substr(6), false}, Case{"empty line", "\r\n", false}}) {
        {
            std::lock_guard lock(mu);
            messages.clear();
        }
        {
            std::lock_guard lock(engine->store_mu);
            engine->store.devices.clear();
        }
        PtyModem modem;
        auto link = open(modem);
        ASSERT_TRUE(link);
        modem.send(c.first);
        modem.send(status_line("end"));
        ASSERT_TRUE(logged("Talven #5: end")) << c.name;
        stop_link(*link);
        std::vector<std::string> seen;
        {
            std::lock_guard lock(mu);
            seen = messages;
        }
        std::vector<std::string> expected;
        if (c.handled) expected.push_back("TX 1: ID A1B2");
        expected.push_back("Discovered device #5 (via TX)");
        expected.push_back("Talven #5: end");
        EXPECT_EQ(seen, expected) << c.name;
        std::lock_guard lock(engine->store_mu);
        const Device* d = find_device(engine->store, 1);
        EXPECT_EQ(d && d->deviceID == "A1B2", c.handled) << c.name;
    }
}

// The simulator puts a noise line on the wire at every opening; it never
// reaches the log, and its first answer is stored.
TEST(SimulatorLink, NoiseLineOnOpeningIsDroppedWithoutAWord) {
    testing::TempDir dir;
    auto logger = std::make_shared<Logger>(std::nullopt, false);
    EngineParts parts;
    parts.store.data_dir = dir.path();
    parts.logger = logger;
    parts.port_opener = sim_port_opener(make_sim());
    auto engine = make_engine(std::move(parts));
    auto link = open_link(engine, "sim");
    ASSERT_TRUE(link.ok());
    ASSERT_TRUE(write_bytes(*link.value(), build_frame("TK 1 1")).ok());
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lock(engine->store_mu);
        return engine->store.records.size() == 3;
    }, 3000));
    stop_link(*link.value());
    for (const auto& e : logger->log_entries()) EXPECT_NE(e.level, LogLevel::Warn) << e.message;
}

TEST_F(LinkFixture, LoneCrOrLfEndsNoLine) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    modem.send("noise\r\n");
    // Were a lone LF or CR a line end, the frame would be cut apart.
    std::string frame = status_line("a\rb\nc");
    modem.send(frame);
    EXPECT_TRUE(logged("Talven #5: a\rb\nc"));
}

TEST_F(LinkFixture, LineLengthLimit) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    modem.send("noise\r\n");

    // 4097 bytes with CR LF: handed over whole.
    std::string longest = status_line(std::string(4083, 'a'));
    ASSERT_EQ(longest.size(), 4097u);
    modem.send(longest);
    EXPECT_TRUE(logged("Talven #5: " + std::string(4083, 'a')));

    // 4098 bytes: cut away at its 4097th byte, so its frame never arrives.
    std::string too_long = status_line(std::string(4084, 'b'));
    ASSERT_EQ(too_long.size(), 4098u);
    modem.send(too_long);
    // More than 4096 bytes without CR LF are dropped; what follows is a
    // line of its own.
    modem.send(std::string(4097, 'c'));
    modem.send(status_line("after"));
    ASSERT_TRUE(logged("Talven #5: after"));
    EXPECT_EQ(count("Talven #5: " + std::string(4084, 'b')), 0u);
}

TEST_F(LinkFixture, BusyRoutesBytesIntoReplyAsUtf8) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    modem.send("noise\r\n");

    // Half a line before the dialogue...
    std::string held = status_line("held");
    modem.send(held.substr(0, 6));
    // Taken by the reader before busy: read off the terminal, then a moment
    // for the reader to file the chunk as line bytes.
    ASSERT_TRUE(poll_until([&] { return unread_by_device(modem) == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    link->busy.store(true);
    std::string frame = status_line("during");
    modem.send("OK \xE9\xB0\r\n" + frame);
    std::string want = "OK \u00E9\u00B0\r\n" + frame;
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lock(link->reply_mu);
        return link->reply == want;
    }));
    link->busy.store(false);

    // ...continued after it: the bytes taken as reply never reach the handler.
    modem.send(held.substr(6));
    ASSERT_TRUE(logged("Talven #5: held"));
    EXPECT_EQ(count("Talven #5: during"), 0u);
}

TEST_F(LinkFixture, FarEndClosedEndsTheReaderWithAnError) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    ASSERT_TRUE(write_bytes(*link, "TK\r\n").ok());
    EXPECT_EQ(modem.receive(4, 2000), "TK\r\n");
    EXPECT_TRUE(holds_open(modem.device()));

    modem.unplug();
    ASSERT_TRUE(poll_until([&] { return !link->alive.load(); }));
    EXPECT_EQ(link_last_error(*link), std::optional<std::string>(PORT_HUNG_UP_TEXT));
    // The lost device is let go at once, though the Link is still held.
    EXPECT_FALSE(holds_open(modem.device()));

    auto w = write_bytes(*link, "TK\r\n");
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, IoErrorKind::NotConnected);
    EXPECT_EQ(w.error().text, "the port is closed");
    auto u = write_bytes_unless_busy(*link, reinterpret_cast<const uint8_t*>("x"), 1);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().text, "the port is closed");
}

TEST_F(LinkFixture, WriteUnlessBusyWritesNothingWhileBusy) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    const std::string frame = "{TK 1 1}0000\r\n";
    auto data = reinterpret_cast<const uint8_t*>(frame.data());

    link->busy.store(true);
    auto r = write_bytes_unless_busy(*link, data, frame.size());
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value());
    EXPECT_EQ(modem.receive(0, 100), "");

    link->busy.store(false);
    r = write_bytes_unless_busy(*link, data, frame.size());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.value());
    EXPECT_EQ(modem.receive(frame.size(), 2000), frame);
}

TEST_F(LinkFixture, OpenFailureIsTheOpenersError) {
    auto link = open_link(engine, "/dev/talven-no-such-port");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error().text, "No such file or directory (os error 2)");

    PtyModem modem;
    auto first = open(modem);
    ASSERT_TRUE(first);
    auto second = open_link(engine, modem.path());
    ASSERT_FALSE(second.ok());
    EXPECT_TRUE(second.error().text.starts_with("locked by another program: ")) << second.error().text;
}

// What the reader has not handed over yet keeps the air busy for the poll
// thread: a chunk whose lines are still being handled, and the bytes queued
// in the port behind it.
TEST(LinkInput, ReceivedBytesCountAsWaitingUntilTheirLinesAreHandled) {
    PtyModem modem;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> entered{0}, handled{0};
    auto opened = open_link(serial_port_opener(), modem.path(), [&](std::string_view) {
        entered.fetch_add(1);
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return release; });
        handled.fetch_add(1);
    });
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    std::shared_ptr<Link> link = opened.value();
    EXPECT_FALSE(link_input_waiting(*link));

    modem.send(status_line("one"));
    ASSERT_TRUE(poll_until([&] { return entered.load() == 1; }));
    EXPECT_TRUE(link_input_waiting(*link));
    modem.send(status_line("two"));
    ASSERT_TRUE(poll_until([&] { return unread_by_device(modem) > 0; }));
    EXPECT_TRUE(link_input_waiting(*link));

    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(poll_until([&] { return handled.load() == 2; }));
    EXPECT_TRUE(poll_until([&] { return !link_input_waiting(*link); }));
    stop_link(*link);
}

TEST_F(LinkFixture, IdleReaderRunsUntilStoppedAndStoppingTwiceIsHarmless) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several read time-outs
    EXPECT_TRUE(link->alive.load());
    EXPECT_EQ(link_last_error(*link), std::nullopt);

    stop_link(*link);
    EXPECT_FALSE(link->alive.load());
    EXPECT_EQ(link_last_error(*link), std::nullopt);
    stop_link(*link);
    // The writing half stays open until the Link is released.
    EXPECT_FALSE(open_serial_port(modem.path()).ok());
    link.reset();
    EXPECT_TRUE(open_serial_port(modem.path()).ok());
}

TEST_F(LinkFixture, DroppingARunningLinkFreesThePort) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    link.reset();
    EXPECT_TRUE(poll_until([&] { return open_serial_port(modem.path()).ok(); }));
}

TEST_F(LinkFixture, ReaderNameIsCutToFifteenBytes) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    std::string name;
    // The thread names itself as it starts.
    poll_until([&] {
        std::lock_guard lock(link->thread_mu);
        char buf[32] = {};
        pthread_getname_np(link->reader_thread.native_handle(), buf, sizeof buf);
        name = buf;
        return name.rfind("serial-read", 0) == 0;
    });
    EXPECT_EQ(name, std::string("serial-read " + modem.path()).substr(0, 15));
}

// The reader holds the Engine weakly: a line after it is gone is dropped.
TEST_F(LinkFixture, LineAfterTheEngineIsGoneIsDropped) {
    PtyModem modem;
    auto link = open(modem);
    ASSERT_TRUE(link);
    engine.reset();
    modem.send("noise\r\n" + status_line("late"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(link->alive.load());
    EXPECT_EQ(count("Talven #5: late"), 0u);
}

// The polling daemon over the real port: the modem is unplugged (far end
// closed) and comes back under the same name through a re-pointed symlink.
TEST_F(LinkFixture, DaemonReportsOneLossAndReconnectsWithoutLosingATime) {
    PtyModem modem(dir / "ttyMODEM");
    {
        std::lock_guard lock(engine->store_mu);
        engine->store.config.selectedPortPath = modem.path();
        Device timer;
        timer.deviceNum = 1;
        engine->store.devices.push_back(timer);
    }
    ASSERT_TRUE(start_daemon(engine).ok());
    EXPECT_NE(modem.receive(0, 600).find("{TK 1 1}"), std::string::npos);

    modem.unplug();
    const std::string lost =
        fmt::format("Lost the modem on {} ({}); trying to reconnect", modem.path(), PORT_HUNG_UP_TEXT);
    ASSERT_TRUE(logged(lost, 3000));

    modem.replug();
    auto replugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(logged("Modem reconnected on " + modem.path(), 5000));
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - replugged);
    EXPECT_LE(took.count(), 3000);
    EXPECT_EQ(count(lost), 1u);

    // Timer 1 answers every poll; after the reopen its answer is stored.
    const std::regex poll(R"(\{TK 1 (\d+)\})");
    auto stored = [&] {
        std::lock_guard lock(engine->store_mu);
        return engine->store.records.size();
    };
    bool answered_twice = poll_until(
        [&] {
            std::string wire = modem.receive(0, 50);
            for (std::sregex_iterator m(wire.begin(), wire.end(), poll), end; m != end; ++m)
                modem.send(build_frame(testing::time_payload(1, std::stoul((*m)[1]), "17", "10:00:00.25")));
            return stored() > 0;
        },
        6000);
    EXPECT_TRUE(answered_twice);
    stop_daemon(*engine);
    {
        std::lock_guard lock(engine->store_mu);
        ASSERT_EQ(engine->store.records.size(), 1u);
        EXPECT_EQ(engine->store.records[0].recordNum, 1u);
    }
    EXPECT_EQ(count(lost), 1u);
}

// The saved port is the adapter's by-id link. The adapter is unplugged and
// comes back as ttyUSB1 while a second USB device takes ttyUSB0, so the
// link is re-pointed: communication resumes on the adapter by itself, the
// other device is never written to, and every time reaches the disk once.
TEST_F(LinkFixture, ByIdPortFollowsItsAdapterToAnotherKernelNumber) {
    namespace fs = std::filesystem;
    const fs::path dev = dir / "dev";
    const fs::path by_id = dev / "serial" / "by-id" / "usb-Maker_FT232R_USB_UART_A10KZ3P9-if00-port0";
    fs::create_directories(by_id.parent_path());
    // As udev does it: the new link is renamed over the old one.
    auto point_by_id = [&](const std::string& node) {
        fs::path tmp = by_id;
        tmp += ".tmp";
        fs::create_symlink("../../" + node, tmp);
        fs::rename(tmp, by_id);
    };
    auto modem = std::make_unique<PtyModem>(dev / "ttyUSB0");
    point_by_id("ttyUSB0");
    {
        std::lock_guard lock(engine->store_mu);
        engine->store.config.selectedPortPath = by_id.string();
        Device timer;
        timer.deviceNum = 1;
        engine->store.devices.push_back(timer);
    }
    std::thread flush([weak = std::weak_ptr<Engine>(engine)] { persist_worker(weak); });

    // Timer 1 holds times 1..`upto` and answers a poll with its times from
    // the polled record on.
    const std::regex poll(R"(\{TK 1 (\d+)\})");
    auto on_disk = [&] {
        auto records = parse_records_json(testing::read_file(dir / "talven_records.json"));
        return records.ok() ? records.value() : std::vector<Record>{};
    };
    auto answer_until_on_disk = [&](PtyModem& timer, uint32_t upto) {
        return poll_until(
            [&] {
                std::string wire = timer.receive(0, 50);
                for (std::sregex_iterator m(wire.begin(), wire.end(), poll), end; m != end; ++m) {
                    for (uint32_t r = std::max<uint32_t>(1, std::stoul((*m)[1])); r <= upto; ++r)
                        timer.send(build_frame(testing::time_payload(1, r, "17", fmt::format("10:00:{:02}.25", r))));
                }
                return on_disk().size() >= upto;
            },
            10000);
    };

    ASSERT_TRUE(start_daemon(engine).ok());
    EXPECT_TRUE(answer_until_on_disk(*modem, 3));

    modem->unplug();  // its kernel name goes with it
    fs::remove(by_id);
    ASSERT_TRUE(logged(fmt::format("Lost the modem on {} ({}); trying to reconnect", by_id.string(), PORT_HUNG_UP_TEXT),
                       3000));

    // The other device comes first this time and takes ttyUSB0.
    PtyModem gps(dev / "ttyUSB0");
    modem = std::make_unique<PtyModem>(dev / "ttyUSB1");
    point_by_id("ttyUSB1");
    ASSERT_TRUE(logged("Modem reconnected on " + by_id.string(), 5000));
    EXPECT_TRUE(answer_until_on_disk(*modem, 6));
    EXPECT_EQ(gps.receive(0, 100), "");

    stop_daemon(*engine);
    request_shutdown(*engine);
    flush.join();
    std::vector<uint32_t> numbers;
    for (const Record& r : on_disk()) numbers.push_back(r.recordNum);
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

}  // namespace
}  // namespace talven

/*
 * Checks the Logger through its three outputs: the text file, the entries held in memory and the
 * listener callback. The fixture supplies a temporary folder, a clock set by hand and a time zone;
 * a test builds its own Logger from these, logs through it and compares what came out. The clock
 * is shared with the Logger, so moving it decides the stamp of the next entry. Rotation is
 * provoked by writing filler into the log file while the Logger has it open, and failed writes by
 * a file size limit in a child process.
 */
#include "base/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "temp_dir.h"

namespace talven {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

namespace fs = std::filesystem;

// Splits at LF. The LF that ends the text adds no empty last element, so for one-line messages the
// size equals the number of log lines; empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// GoogleTest builds a new fixture for each test, so no file carries over. `dir` must stay declared
// before `path`, whose initialiser uses it. A Logger local to a test body is gone before the
// folder is.
class LogTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "talven.log";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<const Zone> berlin = Zone::named("Europe/Berlin").value();
};

// Milliseconds are cut, not rounded: 042999 microseconds print as .042, not .043. The same zone
// gives UTC+1 in March and UTC+2 in July, so the offset has to be worked out for each entry.
TEST_F(LogTest, LinesInTheLocalZoneWithTruncatedMilliseconds) {
    Logger log(path, false, clock, berlin);
    ASSERT_TRUE(log.has_file());
    clock->set_now_us(1772352307042999);  // 2026-03-01 08:05:07.042999 UTC, 09:05 in Berlin
    log.info("hello");
    log.success("ok");
    clock->set_now_us(1782889200001000);  // 2026-07-01 07:00:00.001 UTC, summer time
    log.warn("careful");
    log.error("bad");
    log.info("");
    // A line feed inside a message is written as it is, so this one entry takes two lines in the
    // file: six entries, seven lines.
    log.log(LogLevel::Info, "two\nlines");

    // The Logger is still open here, so a line must have reached the file by the time the logging
    // call returns.
    EXPECT_EQ(read_file(path),
              "2026-03-01 09:05:07.042 INFO hello\n"
              "2026-03-01 09:05:07.042 SUCCESS ok\n"
              "2026-07-01 09:00:00.001 WARN careful\n"
              "2026-07-01 09:00:00.001 ERROR bad\n"
              "2026-07-01 09:00:00.001 INFO \n"
              "2026-07-01 09:00:00.001 INFO two\nlines\n");

    const auto entries = log.log_entries();
    ASSERT_EQ(entries.size(), 6u);
    // Entries carry milliseconds since the epoch, while the clock is set in microseconds:
    // 1772352307042999 / 1000 = 1772352307042.
    EXPECT_EQ(entries[0].at, 1772352307042);
    EXPECT_EQ(entries[0].level, LogLevel::Info);
    EXPECT_EQ(entries[0].message, "hello");
    EXPECT_EQ(entries[3].level, LogLevel::Error);
    EXPECT_EQ(entries[4].message, "");
    EXPECT_EQ(entries[5].message, "two\nlines");
}

TEST_F(LogTest, AppendsToAnExistingFile) {
    write_file(path, "earlier line\n");
    {
        // The inner scope closes the Logger before the file is read. Opening must neither truncate
        // the file nor write anything of its own.
        Logger log(path, false, clock, Zone::utc());
        clock->set_now_us(0);
        log.info("next");
    }
    EXPECT_EQ(read_file(path), "earlier line\n1970-01-01 00:00:00.000 INFO next\n");
}

// The log names the account, the club and the upload host: the user's
// alone whatever the umask, also when an earlier run left it readable, and
// on both sides of a rotation.
TEST_F(LogTest, TheFileIsTheUsersAlone) {
    testing::NoUmask no_umask;
    // -1 means that no file exists beforehand; the other values are the modes an earlier run left
    // behind. Each case gets its own folder, so no case inherits the file of another.
    for (int left : {-1, 0644, 0640, 0604, 0666, 0600}) {
        const fs::path p = dir / fmt::format("run-{:o}", left) / "talven.log";
        fs::create_directories(p.parent_path());
        if (left >= 0) {
            write_file(p, "earlier line\n");
            ::chmod(p.c_str(), static_cast<mode_t>(left));
        }
        Logger log(p, false, clock, Zone::utc());
        ASSERT_TRUE(log.has_file());
        clock->set_now_us(0);
        log.info("next");
        EXPECT_EQ(testing::mode_of(p), "600") << std::oct << left;
        const std::string earlier = left >= 0 ? "earlier line\n" : "";
        // Tightening the mode must not cost the old content: the earlier line still comes first.
        EXPECT_EQ(read_file(p), earlier + "1970-01-01 00:00:00.000 INFO next\n") << std::oct << left;
    }

    write_file(dir / "talven.log.1", "an older rotation\n");
    ::chmod((dir / "talven.log.1").c_str(), 0644);
    {
        Logger log(path, false, clock, Zone::utc());
        // The file grows to the limit without the Logger's doing, so the next line rotates it only
        // if the size is taken from the file and not from a count of the Logger's own writes.
        write_file(path, std::string(5242880, 'a'));
        log.info("over the limit");
        log.info("after the rotation");
    }
    EXPECT_EQ(read_file(path), "1970-01-01 00:00:00.000 INFO after the rotation\n");
    EXPECT_EQ(testing::mode_of(path), "600");
    // The older rotation was 0644; the file that takes its place must not end up with that mode.
    EXPECT_EQ(testing::mode_of(dir / "talven.log.1"), "600");
}

TEST_F(LogTest, LevelTexts) {
    EXPECT_STREQ(log_level_word(LogLevel::Info), "INFO");
    EXPECT_STREQ(log_level_word(LogLevel::Success), "SUCCESS");
    EXPECT_STREQ(log_level_word(LogLevel::Warn), "WARN");
    EXPECT_STREQ(log_level_word(LogLevel::Error), "ERROR");
    EXPECT_STREQ(log_level_json(LogLevel::Info), "info");
    EXPECT_STREQ(log_level_json(LogLevel::Success), "success");
    EXPECT_STREQ(log_level_json(LogLevel::Warn), "warn");
    EXPECT_STREQ(log_level_json(LogLevel::Error), "error");
}

// Without a path the entries live in memory alone. Messages 0 to 4999 fill the ring exactly; the
// 5001st entry, "5000", pushes out "0", so the front becomes "1".
TEST_F(LogTest, RingKeepsTheLast5000OldestFirst) {
    Logger log(std::nullopt, false, clock, berlin);
    for (int i = 0; i < 5000; ++i) log.info(std::to_string(i));
    auto entries = log.log_entries();
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries.front().message, "0");

    log.info("5000");
    entries = log.log_entries();
    ASSERT_EQ(entries.size(), 5000u);
    EXPECT_EQ(entries.front().message, "1");
    EXPECT_EQ(entries.back().message, "5000");
}

TEST_F(LogTest, RotatesOnlyWhenALineLeavesTheFileAboveTheLimit) {
    Logger log(path, false, clock, Zone::utc());
    clock->set_now_us(0);
    // This line is 31 bytes long, so the filler below is 5242880 - 31 = 5242849 bytes and logging
    // "x" lands exactly on the limit, which does not rotate yet.
    const std::string line = "1970-01-01 00:00:00.000 INFO x\n";
    // Bring the file to exactly 5,242,880 bytes with one logged line.
    write_file(path, std::string(5242880 - line.size(), 'a'));
    write_file(dir / "talven.log.1", "an older rotation\n");
    log.info("x");
    EXPECT_EQ(fs::file_size(path), 5242880u);
    EXPECT_EQ(read_file(dir / "talven.log.1"), "an older rotation\n");

    // The line is written first and the size checked afterwards: "y" brings the file to 5242911
    // bytes and moves away with it, leaving a new, empty file at once.
    log.info("y");
    EXPECT_EQ(fs::file_size(path), 0u);
    const std::string old = read_file(dir / "talven.log.1");
    EXPECT_EQ(old.size(), 5242880u + line.size());  // the older rotation was replaced
    EXPECT_TRUE(old.ends_with(line + "1970-01-01 00:00:00.000 INFO y\n"));

    log.info("z");
    EXPECT_EQ(read_file(path), "1970-01-01 00:00:00.000 INFO z\n");
    EXPECT_TRUE(log.has_file());
}

// A full disk, played by a file size limit (RLIMIT_FSIZE with its signal
// ignored) in a child process: a line that does not fit whole is left out
// whole, whether it was cut short or not begun, and once lines fit again the
// file says how many were left out and from when to when. The page still
// had every entry.
TEST_F(LogTest, ALineThatDoesNotFitWholeIsLeftOutAndTheGapIsNoted) {
    // The size limit holds for a whole process, so it is set in a child and leaves the test runner
    // alone. The child reports by exit code: 0 for success, 2 when a limit could not be set, 3 for
    // a wrong number of entries. It leaves with _exit, which runs no destructors, so the temporary
    // folder is still there for the parent to read.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        Logger log(path, false, clock, Zone::utc());
        clock->set_now_us(0);
        log.info("first");
        struct rlimit unlimited {};
        ::getrlimit(RLIMIT_FSIZE, &unlimited);
        // Lowers the soft limit and keeps the hard one, so the child may raise it again without
        // privileges.
        auto limit_to = [&](uint64_t size) {
            struct rlimit small = unlimited;
            small.rlim_cur = size;
            if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
        };
        // Room for 10 bytes of the next line only: it is cut short.
        limit_to(fs::file_size(path) + 10);
        clock->set_now_us(1'250'000);
        // The file holds 35 bytes and the limit is 45, so 10 of this line's 39 bytes fit. Those 10
        // must not remain, or the next line would be joined to them.
        log.warn("cut short");
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(2);
        clock->set_now_us(2'000'000);
        // The first line that fits again is preceded by the note, which bears this entry's time
        // (2.000 s) and names the time of the loss (1.250 s).
        log.info("back");
        // No room at all: two lines are not begun.
        limit_to(fs::file_size(path));
        clock->set_now_us(3'007'000);
        log.error("lost one");
        clock->set_now_us(63'500'000);
        log.info("lost two");
        if (::setrlimit(RLIMIT_FSIZE, &unlimited) != 0) ::_exit(2);
        clock->set_now_us(64'000'000);
        // Six messages were logged, lost ones included, and six entries are expected in memory:
        // the two notes about gaps go to the file alone.
        log.info("back again");
        ::_exit(log.log_entries().size() == 6 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // False if a signal ended the child, as SIGXFSZ would if it were not ignored.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // One lost line is noted with a single time, several with the first and last: 3.007 s and 63.5
    // s, the latter printed as 00:01:03.500.
    EXPECT_EQ(read_file(path),
              "1970-01-01 00:00:00.000 INFO first\n"
              "1970-01-01 00:00:02.000 WARN 1 log line could not be written at 1970-01-01 00:00:01.250\n"
              "1970-01-01 00:00:02.000 INFO back\n"
              "1970-01-01 00:01:04.000 WARN 2 log lines could not be written between 1970-01-01 00:00:03.007 and "
              "1970-01-01 00:01:03.500\n"
              "1970-01-01 00:01:04.000 INFO back again\n");
}

TEST_F(LogTest, FailedRenameKeepsWritingAndRetries) {
    // talven.log.1 is a folder that is not empty, so renaming over it fails.
    fs::create_directories(dir / "talven.log.1" / "keep");
    Logger log(path, false, clock, Zone::utc());
    clock->set_now_us(0);
    // From here each line leaves the file above the limit, so each one tries to rotate. While that
    // fails, lines go on being added to the same file.
    write_file(path, std::string(5242880, 'a'));
    log.info("one");
    log.info("two");
    const std::string text = read_file(path);
    EXPECT_TRUE(text.ends_with("INFO one\n1970-01-01 00:00:00.000 INFO two\n"));
    EXPECT_EQ(log.log_entries().size(), 2u);

    // Once the way is clear the next line rotates.
    fs::remove_all(dir / "talven.log.1");
    // "three" is added before the rotation, so it ends the rotated file and the new one is empty.
    log.info("three");
    EXPECT_TRUE(read_file(dir / "talven.log.1").ends_with("INFO three\n"));
    EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(LogTest, UnopenableFileLeavesTheLogInMemory) {
    // The parent folder does not exist and the Logger must not create it; memory and listener work
    // without the file.
    Logger log(dir / "missing" / "talven.log", false, clock, berlin);
    EXPECT_FALSE(log.has_file());
    std::vector<std::string> seen;
    log.set_listener([&](const LogEntry& e) { seen.push_back(e.message); });
    log.warn("still here");
    EXPECT_EQ(seen, std::vector<std::string>{"still here"});
    ASSERT_EQ(log.log_entries().size(), 1u);
    EXPECT_EQ(log.log_entries()[0].level, LogLevel::Warn);
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(LogTest, ListenerSeesOnlyLaterEntriesAndCanBeReplaced) {
    Logger log(path, false, clock, berlin);
    log.info("before");
    std::vector<LogEntry> first, second;
    log.set_listener([&](const LogEntry& e) { first.push_back(e); });
    clock->advance_ms(5);
    log.error("after");
    // Setting a listener replaces the one before it, so "last" reaches `second` alone and `first`
    // stays at one entry.
    log.set_listener([&](const LogEntry& e) { second.push_back(e); });
    log.info("last");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].message, "after");
    EXPECT_EQ(first[0].level, LogLevel::Error);
    EXPECT_EQ(first[0].at, FakeClock::DEFAULT_START_US / 1000 + 5);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].message, "last");
}

// The exception is swallowed, and the entry is still kept both in memory and in the file.
TEST_F(LogTest, AThrowingListenerDoesNotReachTheCaller) {
    Logger log(path, false, clock, berlin);
    log.set_listener([](const LogEntry&) { throw std::runtime_error("boom"); });
    EXPECT_NO_THROW(log.info("x"));
    EXPECT_EQ(log.log_entries().size(), 1u);
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
}

TEST_F(LogTest, ConcurrentLoggingLosesAndInterleavesNothing) {
    Logger log(path, false, clock, berlin);
    // The vector has no lock of its own, so this relies on the Logger never running the listener
    // on two threads at once.
    std::vector<std::string> heard;  // guarded by the listener lock
    log.set_listener([&](const LogEntry& e) { heard.push_back(e.message); });

    // 8 * 500 = 4000 entries stay below the ring's 5000, and at no more than 138 bytes a line the
    // file stays far below the rotation limit. Raising either number too far would make entries
    // vanish for those reasons.
    constexpr int THREADS = 8, EACH = 500;
    const std::string filler(100, '.');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < EACH; ++i) log.info(fmt::format("t{} n{} {}", t, i, filler));
        });
    }
    for (auto& th : threads) th.join();

    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i) expected.insert(fmt::format("t{} n{} {}", t, i, filler));

    std::set<std::string> in_file;
    for (const auto& line : lines_of(read_file(path))) {
        // "YYYY-MM-DD HH:MM:SS.mmm INFO " is 29 bytes.
        ASSERT_GT(line.size(), 29u) << line;
        // The stamp and its space take 24 bytes, so the level starts at offset 24. A line begun in
        // the middle of another would fail here.
        EXPECT_EQ(line.substr(24, 5), "INFO ");
        in_file.insert(line.substr(29));
    }
    EXPECT_EQ(in_file, expected);
    // A set hides duplicates, so the number of lines is compared as well; `heard` is checked the
    // same way below.
    EXPECT_EQ(lines_of(read_file(path)).size(), expected.size());

    std::set<std::string> in_ring;
    for (const auto& e : log.log_entries()) in_ring.insert(e.message);
    EXPECT_EQ(in_ring, expected);
    EXPECT_EQ(std::set<std::string>(heard.begin(), heard.end()), expected);
    EXPECT_EQ(heard.size(), expected.size());

    // Each thread's own entries keep their order in the ring.
    std::vector<int> last(THREADS, -1);
    for (const auto& e : log.log_entries()) {
        int t = 0, i = 0;
        ASSERT_EQ(std::sscanf(e.message.c_str(), "t%d n%d", &t, &i), 2);
        // Threads may mix freely, but each one's numbers must rise by one without a gap. Starting
        // from -1 makes 0 the first number expected.
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
    }
}

}  // namespace
}  // namespace talven

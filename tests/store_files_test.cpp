// The stored files on disk: their exact bytes, the safe write under failure
// and kill, the Store's final save, and the "flush" thread.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "base/log.h"
#include "base/utf8.h"
#include "engine/flush_worker.h"
#include "engine/engine_control.h"
#include "engine/received_lines.h"
#include "engine/upload_worker.h"
#include "engine_fixture.h"
#include "fake_clock.h"
#include "store/config_json.h"
#include "store/devices_json.h"
#include "store/records_json.h"
#include "store/store_load.h"
#include "temp_dir.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

const char* const ALL_NULL_CONFIG =
    R"({"maxDevices":null,"selectedPortPath":null,"manualPort":null,"apiUrl":null,"clubUUID":null,)"
    R"("clubName":null,"devicePin":null,"installId":null,"alwaysOnTop":false,"lastClockSync":null,)"
    R"("modemNetwork":null,"wasRunning":false,"theme":null})";

Record make_record(uint32_t device, uint32_t num, std::string bib = "12") {
    Record r;
    r.deviceNum = device;
    r.recordNum = num;
    r.chnlNum = "1";
    r.enteredBib = std::move(bib);
    r.microseconds = 1717243200000000 + num;
    r.acquired = 1717243201000000 + num;
    r.recordType = "0";
    return r;
}

Store store_in(const fs::path& dir) {
    Store s;
    s.data_dir = dir;
    return s;
}

// ---------------------------------------------------------------------------
// Bytes of the three files

TEST(StoredFileFormat, ConfigUnsetAndSet) {
    EXPECT_EQ(config_to_json(Config{}), ALL_NULL_CONFIG);

    Config c;
    c.maxDevices = 500;  // written back as stored; readers clamp
    c.selectedPortPath = "COM3";
    c.manualPort = "";
    c.apiUrl = "https://example.test/x";
    c.clubUUID = "u";
    c.clubName = "Ski \"Club\"";
    c.devicePin = "0042";
    c.installId = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.alwaysOnTop = true;
    c.lastClockSync = -5;
    c.modemNetwork = 4294967295u;
    c.wasRunning = true;
    c.theme = "light";
    EXPECT_EQ(config_to_json(c),
              R"({"maxDevices":500,"selectedPortPath":"COM3","manualPort":"","apiUrl":"https://example.test/x",)"
              R"("clubUUID":"u","clubName":"Ski \"Club\"","devicePin":"0042",)"
              R"("installId":"0f8fad5b-d9cb-469f-a165-70867728950e","alwaysOnTop":true,"lastClockSync":-5,)"
              R"("modemNetwork":4294967295,"wasRunning":true,"theme":"light"})");
}

TEST(StoredFileFormat, DevicesAndRecords) {
    EXPECT_EQ(devices_to_json({}), "[]");
    EXPECT_EQ(records_to_json({}), "[]");

    Device bare;
    bare.deviceNum = 7;
    Device full{3, "TV-3", 12, "10:02:03.5", "2024-06-01T10:02:04.123Z", "10:00:00", 1717243200123};
    EXPECT_EQ(devices_to_json({bare, full}),
              R"([{"deviceNum":7,"deviceID":null,"lastRecord":null,"lastTime":null,"lastDay":null,)"
              R"("syncTime":null,"syncAt":null},)"
              R"({"deviceNum":3,"deviceID":"TV-3","lastRecord":12,"lastTime":"10:02:03.5",)"
              R"("lastDay":"2024-06-01T10:02:04.123Z","syncTime":"10:00:00","syncAt":1717243200123}])");

    Record local = make_record(1, 5);
    Record synced = make_record(2, 6, "7");
    synced.status = RecordStatus::Synced;
    synced.syncTime = 1717243300000000;
    synced.microseconds = -1;
    Record skipped = make_record(3, 0);
    skipped.status = RecordStatus::Skipped;
    EXPECT_EQ(records_to_json({local, synced, skipped}),
              R"([{"deviceNum":1,"recordNum":5,"chnlNum":"1","enteredBib":"12","microseconds":1717243200000005,)"
              R"("acquired":1717243201000005,"recordType":"0","status":"local"},)"
              R"({"deviceNum":2,"recordNum":6,"chnlNum":"1","enteredBib":"7","microseconds":-1,)"
              R"("acquired":1717243201000006,"recordType":"0","status":"synced","syncTime":1717243300000000},)"
              R"({"deviceNum":3,"recordNum":0,"chnlNum":"1","enteredBib":"12","microseconds":1717243200000000,)"
              R"("acquired":1717243201000000,"recordType":"0","status":"skipped"}])");
}

// The re-sync's keys follow the seven every version has, and only when
// set: an entry without them is written as before.
TEST(StoredFileFormat, EarlierSyncKeysOnlyWhenSet) {
    Device d{3, "TV-3", 12, "10:02:03.5", "2024-06-01T10:02:04.123Z", "10:00:00", 1717243200123};
    d.highestRecord = 14;
    EXPECT_EQ(devices_to_json({d}),
              R"([{"deviceNum":3,"deviceID":"TV-3","lastRecord":12,"lastTime":"10:02:03.5",)"
              R"("lastDay":"2024-06-01T10:02:04.123Z","syncTime":"10:00:00","syncAt":1717243200123,)"
              R"("highestRecord":14}])");
    d.earlierSyncAt = 1717200000000;
    d.earlierSyncUntil = 1717243200123;
    d.earlierSyncRecord = 4294967295u;
    EXPECT_EQ(devices_to_json({d}),
              R"([{"deviceNum":3,"deviceID":"TV-3","lastRecord":12,"lastTime":"10:02:03.5",)"
              R"("lastDay":"2024-06-01T10:02:04.123Z","syncTime":"10:00:00","syncAt":1717243200123,)"
              R"("highestRecord":14,"earlierSyncAt":1717200000000,"earlierSyncUntil":1717243200123,)"
              R"("earlierSyncRecord":4294967295}])");
}

TEST(StoredFileFormat, TextEscapesRoundTripByteForByte) {
    Record r = make_record(1, 1);
    r.enteredBib = std::string("q\"b\\s/\b\t\n\f\r\x01\x1f\x7f") + "\xC3\xA9" + "\xF0\x9F\x8F\x81";
    r.chnlNum = std::string("nul\0x", 5);
    r.recordType = "";
    std::string json = records_to_json({r});
    EXPECT_NE(json.find(R"("chnlNum":"nul\u0000x")"), std::string::npos) << json;
    EXPECT_NE(json.find("\"enteredBib\":\"q\\\"b\\\\s/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x8F\x81\""),
              std::string::npos)
        << json;

    auto back = parse_records_json(json);
    ASSERT_TRUE(back) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ((*back)[0], r);
}

TEST(StoredFileFormat, InvalidUtf8InMemoryIsWrittenAsReplacement) {
    // A file holding these bytes raw would be unreadable at the next start,
    // taking every stored time with it.
    Record r = make_record(1, 1, std::string("a\xFF" "b\xC3", 4));
    std::string json = records_to_json({r});
    EXPECT_NE(json.find("\"enteredBib\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos);
    EXPECT_TRUE(is_valid_utf8(json));
    EXPECT_TRUE(parse_records_json(json));
}

// ---------------------------------------------------------------------------
// save_config and save_dirty

// The settings hold the club's device PIN: every stored file is the user's
// alone whatever the umask, also over a file, or a ".tmp" left behind, that
// an earlier run made readable to others.
TEST(StoredFiles, AreTheUsersAlone) {
    testing::NoUmask no_umask;
    TempDir dir;
    const char* names[] = {"talven_config.json", "talven_devices.json", "talven_records.json"};
    for (const char* name : names) {
        write_file(dir / name, "old");
        ::chmod((dir / name).c_str(), 0644);
        write_file(dir / (std::string(name) + ".tmp"), "left behind");
        ::chmod((dir / (std::string(name) + ".tmp")).c_str(), 0666);
    }
    Store s = store_in(dir.path());
    save_config(s, Config{});
    s.devices.push_back(Device{3, {}, {}, {}, {}, {}, {}});
    s.records.push_back(make_record(3, 1));
    s.devices_dirty = s.records_dirty = true;
    ASSERT_TRUE(save_dirty(s).empty());
    ASSERT_TRUE(s.messages.empty()) << s.messages[0];
    for (const char* name : names) {
        EXPECT_EQ(testing::mode_of(dir / name), "600") << name;
        EXPECT_NE(read_file(dir / name), "old") << name;
    }
}

TEST(SaveConfig, WritesAtOnceAndKeepsNewSettingsOnFailure) {
    TempDir dir;
    Store s = store_in(dir.path());
    Config c;
    c.maxDevices = 12;
    save_config(s, c);
    EXPECT_EQ(s.config, c);
    EXPECT_TRUE(s.messages.empty());
    std::string first = read_file(dir / "talven_config.json");
    EXPECT_EQ(first.rfind(R"({"maxDevices":12,)", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "talven_config.json.tmp"));

    fs::create_directory(dir / "talven_config.json.tmp");
    c.maxDevices = 13;
    save_config(s, c);
    EXPECT_EQ(s.config.maxDevices, 13u);
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0], "Couldn't save settings: Is a directory (os error 21)");
    EXPECT_EQ(read_file(dir / "talven_config.json"), first);
}

TEST(SaveDirty, WritesOnlyDirtyFilesAndClearsTheirFlags) {
    TempDir dir;
    Store s = store_in(dir.path());
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));

    s.records.push_back(make_record(1, 1));
    s.records_dirty = true;
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(s.records_dirty);
    EXPECT_FALSE(fs::exists(dir / "talven_devices.json"));
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records));

    // A list that became empty is written as [].
    s.records.clear();
    s.records_dirty = true;
    s.devices.push_back(Device{4, {}, {}, {}, {}, {}, {}});
    s.devices_dirty = true;
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(s.devices_dirty);
    EXPECT_EQ(read_file(dir / "talven_records.json"), "[]");
    EXPECT_EQ(read_file(dir / "talven_devices.json"), devices_to_json(s.devices));
}

TEST(SaveDirty, DevicesFailureDoesNotStopRecordsAndStaysDirty) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_devices.json", "[]");
    fs::create_directory(dir / "talven_devices.json.tmp");
    s.devices.push_back(Device{1, {}, {}, {}, {}, {}, {}});
    s.records.push_back(make_record(1, 1));
    s.devices_dirty = s.records_dirty = true;

    auto failures = save_dirty(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Error writing talven_devices.json: Is a directory (os error 21)");
    EXPECT_TRUE(s.devices_dirty);
    EXPECT_FALSE(s.records_dirty);
    EXPECT_EQ(read_file(dir / "talven_devices.json"), "[]");
    EXPECT_TRUE(fs::exists(dir / "talven_records.json"));

    // Once the obstacle is gone the next save catches up.
    fs::remove(dir / "talven_devices.json.tmp");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(s.devices_dirty);
}

TEST(SaveDirty, FailedRenameKeepsOldTargetAndLeavesNoTemporaryFile) {
    TempDir dir;
    Store s = store_in(dir.path());
    fs::create_directories(dir / "talven_records.json" / "held");
    s.records.push_back(make_record(1, 1));
    s.records_dirty = true;

    auto failures = save_dirty(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("Error writing talven_records.json: ", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find(" (os error "), std::string::npos);
    EXPECT_TRUE(s.records_dirty);
    EXPECT_TRUE(fs::is_directory(dir / "talven_records.json" / "held"));
    EXPECT_FALSE(fs::exists(dir / "talven_records.json.tmp"));
}

TEST(SaveDirty, StoreWithoutFolderWritesNothing) {
    Store s;
    s.records_dirty = true;
    auto failures = save_dirty(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Error writing talven_records.json: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists("talven_records.json.tmp"));
}

TEST(SaveDirty, ProtectedFilesAreNeverWrittenOver) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_config.json", "precious config");
    write_file(dir / "talven_records.json", "precious records");
    s.write_protected[static_cast<size_t>(StoredFile::Config)] = true;
    s.write_protected[static_cast<size_t>(StoredFile::Records)] = true;

    Config changed;
    changed.maxDevices = 3;
    save_config(s, changed);
    EXPECT_EQ(s.config.maxDevices, 3u);  // in force from memory
    s.records.push_back(make_record(1, 1));
    s.devices.push_back(Device{1, {}, {}, {}, {}, {}, {}});
    s.records_dirty = s.devices_dirty = true;
    const std::string config_protected =
        "Error writing talven_config.json: it could be neither read nor moved aside, so nothing is written over it "
        "until it is moved away";
    EXPECT_EQ(save_dirty(s), (std::vector<std::string>{"Error writing talven_records.json: it could be neither read "
                                                       "nor moved aside, so nothing is written over it until it is "
                                                       "moved away",
                                                       config_protected}));
    EXPECT_TRUE(s.records_dirty);  // not written, so still different from disk
    EXPECT_TRUE(s.config_dirty);   // the change is tried again with every save
    // Nor the positions, which would run ahead of the times on disk.
    EXPECT_TRUE(s.devices_dirty);
    EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Records)],
              "talven_records.json can be neither read nor moved aside");

    EXPECT_EQ(read_file(dir / "talven_config.json"), "precious config");
    EXPECT_EQ(read_file(dir / "talven_records.json"), "precious records");
    EXPECT_FALSE(fs::exists(dir / "talven_config.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "talven_records.json.tmp"));
    EXPECT_FALSE(fs::exists(dir / "talven_devices.json"));

    // Once the operator has moved it away, the times and positions are saved.
    fs::rename(dir / "talven_records.json", dir / "kept.json");
    EXPECT_EQ(save_dirty(s), std::vector<std::string>{config_protected});
    EXPECT_FALSE(s.records_dirty || s.devices_dirty);
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records));
    EXPECT_EQ(read_file(dir / "kept.json"), "precious records");
    EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Records)], "");
}

// The folder this copy claimed, removed and made again or moved aside with
// another put in its place: nothing is written into what the path names now
// (another copy may run on it, or it is a backup put back), the message is
// queued once, and an unchanged folder saves as before.
TEST(SaveDirty, NothingIsWrittenIntoAFolderThatReplacedTheClaimedOne) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool written;
    };
    const Case cases[] = {
        {"unchanged", [](const fs::path&) {}, true},
        {"removed and made again",
         [](const fs::path& d) {
             fs::remove_all(d);
             fs::create_directory(d);
             write_file(d / "talven_records.json", "[]");
         },
         false},
        {"moved aside, a copy put back",
         [](const fs::path& d) {
             fs::rename(d, d.string() + ".old");
             fs::create_directory(d);
             write_file(d / "talven_records.json", "[]");
         },
         false},
    };
    for (const Case& c : cases) {
        TempDir top;
        const fs::path dir = top / "data";
        fs::create_directory(dir);
        Store s = store_in(dir);
        s.data_dir_identity = folder_identity(dir);
        // Held open as the running copy holds its folder, so that a folder
        // made in its place cannot be given its inode.
        const int held = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        c.change(dir);
        s.records.push_back(make_record(1, 1));
        s.records_dirty = true;
        EXPECT_TRUE(save_dirty(s).empty()) << c.what;
        Config changed;
        changed.maxDevices = 3;
        save_config(s, changed);
        EXPECT_EQ(read_file(dir / "talven_records.json") != "[]", c.written) << c.what;
        EXPECT_EQ(fs::exists(dir / "talven_config.json"), c.written) << c.what;
        const std::vector<std::string> expected =
            c.written ? std::vector<std::string>{}
                      : std::vector<std::string>{fmt::format("The data folder {} was removed or replaced while "
                                                             "Talven App ran: nothing more is saved in it",
                                                             dir.string())};
        EXPECT_EQ(s.messages, expected) << c.what;
        EXPECT_EQ(s.records_dirty, !c.written) << c.what;
        if (fs::exists(dir.string() + ".old")) {
            EXPECT_FALSE(fs::exists(dir.string() + ".old/talven_records.json"));
        }
        ::close(held);
    }
}

// The keys file written from a copy without the store lock: the times wait
// while the copy is not the latest, and a copy written late never replaces
// newer keys on disk.
TEST(SaveDirty, PurgedKeysCopyIsTheLatestOrTheRestWaits) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_records.json", "[]");
    s.record_keys.purged().add({{1, 5, "105"}});
    purged_keys_changed(s);
    s.records.push_back(make_record(1, 6));
    s.records_dirty = true;

    auto copy = copy_dirty_purged_keys(s);
    ASSERT_TRUE(copy);
    s.record_keys.purged().add({{1, 7, "107"}});  // a purge meanwhile
    purged_keys_changed(s);
    const Result<void> written = write_purged_keys(*copy);
    ASSERT_TRUE(written);
    std::vector<std::string> failures;
    EXPECT_FALSE(note_purged_keys_written(s, *copy, written, failures));
    EXPECT_TRUE(failures.empty());
    EXPECT_TRUE(s.purged_dirty && s.records_dirty);
    EXPECT_EQ(read_file(dir / "talven_records.json"), "[]");

    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_TRUE(write_purged_keys(*copy));
    EXPECT_EQ(read_file(dir / "talven_purged.json"),
              R"([{"deviceNum":1,"microseconds":5,"enteredBib":"105"},{"deviceNum":1,"microseconds":7,"enteredBib":"107"}])");
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records));

    // A failed write is reported as the save's others are, and the rest waits.
    s.record_keys.purged().add({{1, 9, "109"}});
    purged_keys_changed(s);
    s.records_dirty = true;
    fs::create_directory(dir / "talven_purged.json.tmp");
    auto again = copy_dirty_purged_keys(s);
    ASSERT_TRUE(again);
    EXPECT_FALSE(note_purged_keys_written(s, *again, write_purged_keys(*again), failures));
    EXPECT_EQ(failures, (std::vector<std::string>{"Error writing talven_purged.json: Is a directory (os error 21)"}));
}

// ---------------------------------------------------------------------------
// Failures that need another process: a size limit (as a full disk would
// stop the write part-way), a read-only folder, a kill during a write.

// Runs `body` in a forked child and returns what it returned, or nullopt
// when the child did not end normally.
std::optional<std::string> run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = body();
        size_t off = 0;
        while (off < out.size()) {
            ssize_t n = write(fds[1], out.data() + off, out.size() - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return got;
}

// The outcome of one save_dirty: the failure texts, then the flag.
std::string save_and_report(Store& s) {
    std::string out;
    for (auto& f : save_dirty(s)) out += f + "\n";
    out += s.records_dirty ? "dirty" : "clean";
    return out;
}

Store store_with_saved_records(const fs::path& dir, int count) {
    Store s = store_in(dir);
    for (int i = 0; i < count; ++i) s.records.push_back(make_record(1, static_cast<uint32_t>(i)));
    s.records_dirty = true;
    EXPECT_TRUE(save_dirty(s).empty());
    return s;
}

TEST(SaveDirtyInterrupted, WriteStoppedPartWayLeavesPreviousFile) {
    TempDir dir;
    Store s = store_with_saved_records(dir.path(), 1);
    const std::string before = read_file(dir / "talven_records.json");
    for (uint32_t i = 1; i < 2000; ++i) s.records.push_back(make_record(1, i));
    s.records_dirty = true;

    auto report = run_in_child([&] {
        // Files may not grow past 4 KiB: the write of the new text fails
        // after part of it reached the disk, as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &lim);
        return save_and_report(s);
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "Error writing talven_records.json: File too large (os error 27)\ndirty");
    EXPECT_EQ(read_file(dir / "talven_records.json"), before);
    // The cut copy is gone: on a full disk it would hold the space the next
    // try needs.
    EXPECT_FALSE(fs::exists(dir / "talven_records.json.tmp"));
}

TEST(SaveDirtyInterrupted, ReadOnlyFolderLeavesPreviousFile) {
    TempDir dir;
    Store s = store_with_saved_records(dir.path(), 1);
    const std::string before = read_file(dir / "talven_records.json");
    s.records.push_back(make_record(1, 1));
    s.records_dirty = true;
    chmod(dir.path().c_str(), 0555);

    auto report = run_in_child([&] {
        // Root ignores folder permissions; an unprivileged user does not.
        if (geteuid() == 0) {
            setgroups(0, nullptr);
            if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("cannot drop root");
        }
        return save_and_report(s);
    });
    chmod(dir.path().c_str(), 0700);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "Error writing talven_records.json: Permission denied (os error 13)\ndirty");
    EXPECT_EQ(read_file(dir / "talven_records.json"), before);
    EXPECT_FALSE(fs::exists(dir / "talven_records.json.tmp"));
}

TEST(SaveDirtyInterrupted, KillDuringFlushLeavesOldOrNewFileWhole) {
    TempDir dir;
    { Store first = store_with_saved_records(dir.path(), 1); }

    std::mt19937 rng(12345);
    // Rounds go on until some kills have hit a save between creating the
    // temporary file and renaming it, the moment that matters.
    int inside_write = 0;
    for (int round = 0; round < 100 && (round < 12 || inside_write < 3); ++round) {
        int progress[2];
        ASSERT_EQ(pipe(progress), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(progress[0]);
            // Each version of the file holds records 0..n-1, n changing with
            // every save, saved as fast as possible.
            Store s = store_in(dir.path());
            for (uint32_t save = 0;; ++save) {
                size_t n = 1000 + (save * 337 + static_cast<uint32_t>(round) * 71) % 2000;
                s.records.resize(std::min(s.records.size(), n));
                while (s.records.size() < n) s.records.push_back(make_record(1, static_cast<uint32_t>(s.records.size())));
                s.records_dirty = true;
                if (!save_dirty(s).empty()) _exit(4);
                char c = 1;
                if (write(progress[1], &c, 1) != 1) _exit(5);
            }
        }
        close(progress[1]);
        // Let it complete one save, then kill it at some point of the next.
        char c;
        ASSERT_EQ(read(progress[0], &c, 1), 1);
        usleep(std::uniform_int_distribution<unsigned>(0, 50000)(rng));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own, status " << status;
        if (fs::exists(dir / "talven_records.json.tmp")) ++inside_write;

        auto records = parse_records_json(read_file(dir / "talven_records.json"));
        ASSERT_TRUE(records) << "round " << round << ": " << records.error();
        ASSERT_TRUE(records->size() == 1 || (records->size() >= 1000 && records->size() < 3000)) << records->size();
        for (size_t i = 0; i < records->size(); ++i) ASSERT_EQ((*records)[i], make_record(1, static_cast<uint32_t>(i)));
    }
    RecordProperty("kills_inside_write", inside_write);
    EXPECT_GE(inside_write, 1);
}

TEST(SaveDirty, TimesFailureKeepsTheTimersFileAsItWas) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_devices.json", "[]");
    fs::create_directory(dir / "talven_records.json.tmp");
    s.devices.push_back(Device{1, {}, 5, "10:00:05.50", {}, {}, {}});
    s.records.push_back(make_record(1, 5));
    s.devices_dirty = s.records_dirty = true;

    auto failures = save_dirty(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Error writing talven_records.json: Is a directory (os error 21)");
    EXPECT_TRUE(s.records_dirty);
    EXPECT_TRUE(s.devices_dirty);
    EXPECT_EQ(read_file(dir / "talven_devices.json"), "[]");
    EXPECT_FALSE(fs::exists(dir / "talven_devices.json.tmp"));

    fs::remove(dir / "talven_records.json.tmp");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(s.devices_dirty || s.records_dirty);
    EXPECT_EQ(read_file(dir / "talven_devices.json"), devices_to_json(s.devices));
}

// The purge's keys go to disk before the times file drops their times: while
// they cannot, the times file keeps the purged times, and new times are
// saved all the same.
TEST(SaveDirty, PurgedKeysFailureKeepsThePurgedTimesInTheTimesFile) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_records.json", "[]");
    fs::create_directory(dir / "talven_purged.json.tmp");
    Record purged = make_record(1, 5, "105");
    purged.status = RecordStatus::Synced;
    s.record_keys.purged().add({record_key(purged)});
    s.purged_unsaved.push_back(purged);
    s.purged_unsaved_generation = s.purged_generation = 1;
    s.records.push_back(make_record(1, 6));
    s.purged_dirty = s.records_dirty = true;

    auto failures = save_dirty(s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Error writing talven_purged.json: Is a directory (os error 21)");
    EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Purged)],
              "Is a directory (os error 21)");
    EXPECT_TRUE(s.purged_dirty);
    EXPECT_FALSE(s.records_dirty);
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json({make_record(1, 6), purged}));

    fs::remove(dir / "talven_purged.json.tmp");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(s.purged_dirty || s.records_dirty);
    EXPECT_TRUE(s.purged_unsaved.empty());
    EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Purged)], "");
    EXPECT_EQ(read_file(dir / "talven_purged.json"),
              R"([{"deviceNum":1,"microseconds":1717243200000005,"enteredBib":"105"}])");
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json({make_record(1, 6)}));
}

// The program as the timers see it: an Engine on the data folder as loaded
// at start, with its lines fed straight to the line handler.
std::shared_ptr<Engine> engine_on(const fs::path& dir,
                                  int64_t now_us = testing::FakeClock::DEFAULT_START_US) {
    auto clock = std::make_shared<testing::FakeClock>(now_us);
    auto zone = Zone::named("Europe/Berlin").value();
    EngineParts parts;
    parts.store = load_store(dir).value();
    parts.logger = std::make_shared<Logger>(std::nullopt, false, clock, zone);
    parts.clock = clock;
    parts.zone = zone;
    return make_engine(std::move(parts));
}

std::string record_time(uint32_t r) { return fmt::format("10:00:{:02}.50", r); }

void receive_records(Engine& engine, uint32_t from, uint32_t to) {
    for (uint32_t r = from; r <= to; ++r)
        handle_line(engine, testing::framed(testing::time_payload(1, r, std::to_string(100 + r), record_time(r))));
}

void save_now(Engine& engine) {
    std::lock_guard lock(engine.store_mu);
    EXPECT_TRUE(save_dirty(engine.store).empty());
}

TEST(SaveDirtyInterrupted, KillBetweenTheTwoFilesLosesNoTime) {
    TempDir dir;
    pid_t pid = fork();
    if (pid == 0) {
        auto engine = engine_on(dir.path());
        receive_records(*engine, 1, 3);
        save_now(*engine);
        receive_records(*engine, 4, 6);
        // Killed as soon as the first of the two files has been replaced.
        set_saved_file_hook([](const char*) { raise(SIGKILL); });
        std::lock_guard lock(engine->store_mu);
        (void)save_dirty(engine->store);
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // The restart polls from the position on disk; the timer re-sends from
    // there, and has recorded 7 and 8 meanwhile.
    auto engine = engine_on(dir.path());
    uint32_t asked = 1;
    {
        std::lock_guard lock(engine->store_mu);
        if (const Device* d = find_device(engine->store, 1); d && d->lastRecord) asked = *d->lastRecord;
    }
    receive_records(*engine, asked, 8);
    std::vector<std::string> bibs;
    {
        std::lock_guard lock(engine->store_mu);
        for (const Record& r : engine->store.records) bibs.push_back(r.enteredBib);
    }
    EXPECT_EQ(bibs, (std::vector<std::string>{"101", "102", "103", "104", "105", "106", "107", "108"}));
}

// The disk full (a file size limit in a child process: a write past it
// fails) at the midnight purge, new times received, then a kill. Whatever
// the disk held survives, and a time the disk had marked uploaded is not
// pending again; with room for the keys alone, the keys go to disk while the
// times file on disk still holds the purged times.
TEST(SaveDirtyInterrupted, KillAfterAPurgeOnAFullDiskLosesNothingAndUploadsNothingTwice) {
    constexpr int64_t BERLIN_JUN02_MIDNIGHT_US = 1717279200000000;
    const struct {
        const char* what;
        rlim_t limit;  // bytes a file may have
        size_t keys_after;
    } cases[] = {{"nothing fits", 0, 0}, {"the keys fit, the times do not", 700, 6}};
    for (const auto& c : cases) {
        TempDir dir;
        const pid_t pid = fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            auto engine = engine_on(dir.path());
            receive_records(*engine, 1, 6);
            {
                std::lock_guard lock(engine->store_mu);
                mark_synced(engine->store, engine->store.records, 1717243300000000);
                // Today's, which stay: the times file outgrows the keys file.
                for (uint32_t r = 1; r <= 10; ++r)
                    add_record(engine->store, Record{2, r, "1", std::to_string(200 + r), 1717243200000000 + r,
                                                     1717243200000000, "0", RecordStatus::Local, {}});
            }
            save_now(*engine);
            const struct rlimit full = {c.limit, RLIM_INFINITY};
            if (::setrlimit(RLIMIT_FSIZE, &full) != 0) _exit(2);
            {
                std::lock_guard lock(engine->store_mu);
                if (purge_synced(engine->store, BERLIN_JUN02_MIDNIGHT_US, 0) != 6) _exit(4);
                if (save_dirty(engine->store).empty()) _exit(5);
            }
            receive_records(*engine, 7, 8);
            {
                std::lock_guard lock(engine->store_mu);
                if (save_dirty(engine->store).empty()) _exit(5);
            }
            raise(SIGKILL);
            _exit(3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.what << ": status " << status;

        auto engine = engine_on(dir.path());
        receive_records(*engine, 6, 8);  // re-sent from the position on disk
        std::lock_guard lock(engine->store_mu);
        EXPECT_EQ(engine->store.record_keys.purged().size(), c.keys_after) << c.what;
        std::vector<std::string> pending;
        for (const Record& r : pending_records(engine->store))
            if (r.deviceNum == 1) pending.push_back(r.enteredBib);
        EXPECT_EQ(pending, (std::vector<std::string>{"107", "108"})) << c.what;
        EXPECT_EQ(pending_records(engine->store).size(), 12u) << c.what;
        size_t synced = 0;
        for (const Record& r : engine->store.records) synced += r.status == RecordStatus::Synced;
        EXPECT_EQ(synced, 6u) << c.what;
    }
}

// Each stored file in turn can be neither read nor moved aside (a folder of
// its name whose aside name is taken). A run that purges yesterday's synced
// times, takes new ones and closes: the file is never written over, every
// other save goes on as far as the save order allows, save_failure says
// what is not saved, and the next start finds every time and no time twice.
TEST(SaveDirtyInterrupted, AFileThatCanBeNeitherReadNorMovedAsideHoldsBackOnlyWhatDependsOnIt) {
    constexpr int64_t BERLIN_MIDNIGHT_US = 1717192800000000;  // 2024-06-01 00:00
    const std::string aside = ".unreadable-1717243200000";    // the fake clock's start, ms
    auto yesterday = [](uint32_t r) {
        return Record{1, r, "1", std::to_string(100 + r), BERLIN_MIDNIGHT_US - 3'600'000'000 + r, 1, "0",
                      RecordStatus::Synced, 2};
    };
    struct Case {
        const char* name;
        size_t times_after;  // at the next start
        std::optional<uint32_t> position_after;
        size_t keys_after;
        std::array<const char*, 4> failure;  // by StoredFile; Config's is not checked
    };
    const Case cases[] = {
        {"talven_records.json", 0, 4, 0, {"", "", "talven_records.json can be neither read nor moved aside", ""}},
        {"talven_devices.json", 3, std::nullopt, 4, {"", "talven_devices.json can be neither read nor moved aside", "", ""}},
        {"talven_config.json", 3, 7, 4, {"", "", "", ""}},
        {"talven_purged.json", 7, 7, 0,
         {"", "", "", "talven_purged.json can be neither read nor moved aside"}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        {
            Store before = store_in(dir.path());
            before.devices.push_back(Device{1, {}, 4, "10:00:04.00", {}, {}, {}});
            for (uint32_t r = 1; r <= 4; ++r) before.records.push_back(yesterday(r));
            before.devices_dirty = before.records_dirty = true;
            ASSERT_TRUE(save_dirty(before).empty());
        }
        fs::remove(dir / c.name);
        fs::create_directories(dir / c.name / "inner");
        fs::create_directories((dir / c.name).string() + aside + "/inner");
        testing::FakeClock clock;
        {
            auto loaded = load_store(dir.path(), clock);
            ASSERT_TRUE(loaded) << c.name;
            Store& s = *loaded;
            (void)purge_synced(s, BERLIN_MIDNIGHT_US, 0);
            if (!find_device(s, 1)) add_device(s, Device{1, {}, {}, {}, {}, {}, {}});
            for (uint32_t r = 5; r <= 7; ++r) {
                add_record(s, Record{1, r, "1", std::to_string(100 + r), BERLIN_MIDNIGHT_US + r, 1, "0",
                                     RecordStatus::Local, {}});
                note_last_record(s, 1, r, "10:00:07.00", 1717243200000);
            }
            (void)save_dirty(s);  // as the flush thread does
            for (size_t f = 1; f < 4; ++f) EXPECT_EQ(s.save_failure[f], c.failure[f]) << c.name << " file " << f;
        }  // the close
        EXPECT_TRUE(fs::is_directory(dir / c.name / "inner")) << c.name;
        EXPECT_TRUE(fs::is_directory((dir / c.name).string() + aside + "/inner")) << c.name;

        auto back = load_store(dir.path(), clock);
        ASSERT_TRUE(back) << c.name;
        EXPECT_EQ(back->records.size(), c.times_after) << c.name;
        const Device* timer = find_device(*back, 1);
        EXPECT_EQ(timer ? timer->lastRecord : std::nullopt, c.position_after) << c.name;
        EXPECT_EQ(back->record_keys.purged().size(), c.keys_after) << c.name;
        // Yesterday's times, sent again, are no new times (the records file's
        // case had lost them at the start already).
        if (std::string(c.name) != "talven_records.json")
            EXPECT_FALSE(add_record(*back, yesterday(2))) << c.name;
    }
}

// Times that reach no times file stay in memory, the only place that holds
// them: the purge removes none of them, nor takes their keys.
TEST(SaveDirty, TimesThatCannotBeSavedAreNotPurged) {
    const struct {
        const char* what;
        bool lost_folder;
    } cases[] = {{"times file protected", false}, {"data folder lost", true}};
    for (const auto& c : cases) {
        TempDir dir;
        Store s = store_in(dir.path());
        if (c.lost_folder) {
            s.data_dir_lost = true;
            s.write_protected.fill(true);
        } else {
            fs::create_directories(dir / "talven_records.json" / "inner");
            s.write_protected[static_cast<size_t>(StoredFile::Records)] = true;
        }
        for (uint32_t r = 1; r <= 3; ++r) {
            Record synced = make_record(1, r);
            synced.status = RecordStatus::Synced;
            add_record(s, synced);
        }
        EXPECT_EQ(purge_synced(s, INT64_MAX, 0), 0u) << c.what;
        EXPECT_EQ(s.records.size(), 3u) << c.what;
        EXPECT_TRUE(s.record_keys.purged().empty()) << c.what;
        EXPECT_FALSE(s.purged_dirty) << c.what;
        (void)save_dirty(s);
        EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Records)],
                  c.lost_folder ? "the data folder was removed or replaced"
                                : "talven_records.json can be neither read nor moved aside")
            << c.what;
        EXPECT_FALSE(fs::exists(dir / "talven_purged.json")) << c.what;
        EXPECT_EQ(fs::is_directory(dir / "talven_records.json" / "inner"), !c.lost_folder) << c.what;
    }
}

// Killed half a minute before local midnight with times not yet saved,
// started again after it: the timer re-sends from the position on disk, and
// every time is stored once, on the day the timer made it.
TEST(SaveDirtyInterrupted, RestartAcrossMidnightKeepsEachTimesDay) {
    TempDir dir;
    // timer 1's memory: record number, device time, and its instant in
    // Berlin (2024-06-01 evening, then just after midnight).
    const struct {
        const char* time;
        int64_t micros;
    } memory[] = {
        {"23:59:20.10", 1717279160100000}, {"23:59:25.20", 1717279165200000}, {"23:59:29.30", 1717279169300000},
        {"23:59:29.90", 1717279169900000}, {"23:59:59.99", 1717279199990000}, {"00:00:40.00", 1717279240000000},
    };
    auto receive = [&](Engine& engine, uint32_t from, uint32_t to) {
        for (uint32_t r = from; r <= to; ++r)
            handle_line(engine, testing::framed(testing::time_payload(1, r, std::to_string(100 + r), memory[r - 1].time)));
    };
    pid_t pid = fork();
    if (pid == 0) {
        auto engine = engine_on(dir.path(), 1717279170000000);  // 23:59:30
        receive(*engine, 1, 3);
        save_now(*engine);
        receive(*engine, 4, 4);
        raise(SIGKILL);
        _exit(3);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    auto engine = engine_on(dir.path(), 1717279260000000);  // 2024-06-02 00:01:00
    uint32_t asked = 1;
    {
        std::lock_guard lock(engine->store_mu);
        if (const Device* d = find_device(engine->store, 1); d && d->lastRecord) asked = *d->lastRecord;
    }
    EXPECT_EQ(asked, 3u);
    receive(*engine, asked, 6);
    // A delayed copy of an early record changes nothing.
    receive(*engine, 2, 2);
    std::vector<std::pair<std::string, int64_t>> stored, want;
    {
        std::lock_guard lock(engine->store_mu);
        for (const Record& r : engine->store.records) stored.emplace_back(r.enteredBib, r.microseconds);
    }
    for (uint32_t r = 1; r <= 6; ++r) want.emplace_back(std::to_string(100 + r), memory[r - 1].micros);
    EXPECT_EQ(stored, want);
}

// ---------------------------------------------------------------------------
// What the window is told of the saves: each file's latest failure, and the
// times on no disk.

size_t index_of(StoredFile file) { return static_cast<size_t>(file); }

TEST(SaveStatus, EachFilesFailureIsKeptUntilItsSaveWorksAgain) {
    struct Case {
        StoredFile file;
        const char* name;
    };
    for (const Case& c : {Case{StoredFile::Config, "talven_config.json"}, Case{StoredFile::Devices, "talven_devices.json"},
                          Case{StoredFile::Records, "talven_records.json"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Store s = store_in(dir.path());
        fs::create_directory(dir / (std::string(c.name) + ".tmp"));
        Config changed;
        changed.maxDevices = 4;
        save_config(s, changed);
        s.devices.push_back(Device{1, {}, {}, {}, {}, {}, {}});
        s.records.push_back(make_record(1, 1));
        s.devices_dirty = s.records_dirty = true;
        (void)save_dirty(s);
        (void)save_dirty(s);  // a second failure keeps the text, a success elsewhere does not touch it
        for (StoredFile f : {StoredFile::Config, StoredFile::Devices, StoredFile::Records, StoredFile::Purged}) {
            EXPECT_EQ(s.save_failure[index_of(f)], f == c.file ? "Is a directory (os error 21)" : "")
                << index_of(f);
        }
        EXPECT_EQ(s.config_dirty, c.file == StoredFile::Config);

        fs::remove(dir / (std::string(c.name) + ".tmp"));
        EXPECT_TRUE(save_dirty(s).empty());
        for (const std::string& failure : s.save_failure) EXPECT_EQ(failure, "");
        EXPECT_FALSE(s.config_dirty || s.devices_dirty || s.records_dirty);
        EXPECT_EQ(read_file(dir / "talven_config.json"), config_to_json(s.config));
        EXPECT_EQ(read_file(dir / "talven_devices.json"), devices_to_json(s.devices));
        EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records));
    }
}

TEST(SaveStatus, SettingsThatFailedAreWrittenByTheNextSaveAndSaidSo) {
    TempDir dir;
    Store s = store_in(dir.path());
    write_file(dir / "talven_config.json", ALL_NULL_CONFIG);
    fs::create_directory(dir / "talven_config.json.tmp");
    Config changed;
    changed.theme = "light";
    save_config(s, changed);
    EXPECT_EQ(s.messages, (std::vector<std::string>{"Couldn't save settings: Is a directory (os error 21)"}));
    // Nothing else dirty: the retry alone, and its failure is returned.
    EXPECT_EQ(save_dirty(s), (std::vector<std::string>{"Couldn't save settings: Is a directory (os error 21)"}));
    EXPECT_EQ(read_file(dir / "talven_config.json"), ALL_NULL_CONFIG);

    fs::remove(dir / "talven_config.json.tmp");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_NE(read_file(dir / "talven_config.json").find(R"("theme":"light")"), std::string::npos);
    EXPECT_FALSE(s.config_dirty);
    // Saved once: the next save writes nothing.
    fs::remove(dir / "talven_config.json");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_FALSE(fs::exists(dir / "talven_config.json"));
}

TEST(SaveStatus, UnsavedTimesCountEachChangedTimeOnceUntilTheTimesFileIsWritten) {
    TempDir dir;
    Store s = store_in(dir.path());
    ASSERT_TRUE(add_record(s, make_record(1, 1)));
    ASSERT_TRUE(save_dirty(s).empty());
    EXPECT_EQ(s.unsaved_times.size(), 0u);

    fs::create_directory(dir / "talven_records.json.tmp");
    ASSERT_TRUE(add_record(s, make_record(1, 2)));
    ASSERT_TRUE(add_record(s, make_record(1, 3)));
    EXPECT_FALSE(add_record(s, make_record(1, 3)));  // a re-sent copy is no new time
    // Uploaded: a new time marked twice is still one time, a saved one
    // whose mark is not on disk counts too.
    mark_synced(s, {make_record(1, 1), make_record(1, 2)}, 1717243300000000);
    mark_synced(s, {make_record(1, 2)}, 1717243400000000);
    EXPECT_EQ(s.unsaved_times.size(), 3u);
    EXPECT_FALSE(save_dirty(s).empty());
    EXPECT_EQ(s.unsaved_times.size(), 3u);
    EXPECT_EQ(why_not_saved(s), "Is a directory (os error 21)");

    // A removal alone leaves no time off the disk that was on it.
    fs::remove(dir / "talven_records.json.tmp");
    EXPECT_TRUE(save_dirty(s).empty());
    EXPECT_EQ(s.unsaved_times.size(), 0u);
    s.records.pop_back();
    invalidate_record_index(s);
    s.records_dirty = true;
    EXPECT_EQ(s.unsaved_times.size(), 0u);
}

// A write cut short, as by a disk that fills: the file keeps its previous
// content, the failure is reported, and no temporary file is left behind.
TEST(SaveDirtyInterrupted, CutWriteOfAnyFileLeavesNoTemporaryFile) {
    for (const char* name : {"talven_config.json", "talven_devices.json", "talven_records.json"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        Store s = store_in(dir.path());
        write_file(dir / name, "before");
        Config big;
        big.clubName = std::string(8192, 'c');
        for (uint32_t i = 0; i < 200; ++i) {
            s.devices.push_back(Device{i, {}, {}, {}, {}, {}, {}});
            s.records.push_back(make_record(1, i));
        }
        auto report = run_in_child([&] {
            signal(SIGXFSZ, SIG_IGN);
            rlimit lim{4096, 4096};
            setrlimit(RLIMIT_FSIZE, &lim);
            std::string out;
            if (std::string(name) == "talven_config.json") {
                save_config(s, std::move(big));
                for (auto& m : s.messages) out += m;
            } else {
                (std::string(name) == "talven_devices.json" ? s.devices_dirty : s.records_dirty) = true;
                for (auto& f : save_dirty(s)) out += f;
            }
            return out;
        });
        ASSERT_TRUE(report);
        EXPECT_NE(report->find("File too large (os error 27)"), std::string::npos) << *report;
        EXPECT_EQ(read_file(dir / name), "before");
        EXPECT_FALSE(fs::exists(dir / (std::string(name) + ".tmp")));
    }
}

// ---------------------------------------------------------------------------
// The Store's end

TEST(DropStore, SavesWhatIsDirtyOnceAndMovedFromStoresDoNothing) {
    TempDir dir;
    {
        Store s = store_in(dir.path());
        s.records.push_back(make_record(1, 1));
        s.records_dirty = true;
        s.messages.push_back("dropped unlogged");
        Store moved = std::move(s);
        EXPECT_FALSE(s.records_dirty);
        // `s` now ends first and must not write its (emptied) lists.
    }
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json({make_record(1, 1)}));

    // Move assignment ends the store it replaces, which saves first.
    TempDir other;
    Store target = store_in(other.path());
    target.devices.push_back(Device{9, {}, {}, {}, {}, {}, {}});
    target.devices_dirty = true;
    target = store_in(dir.path());
    EXPECT_EQ(read_file(other / "talven_devices.json"), devices_to_json({Device{9, {}, {}, {}, {}, {}, {}}}));
}

// ---------------------------------------------------------------------------
// The "flush" thread

// A clock whose sleeps return only when the test lets one pass run.
class StepClock final : public Clock {
public:
    int64_t now_us() const override { return 1717243200000000; }
    void sleep_ms(int64_t ms) override {
        std::unique_lock lock(mu_);
        last_sleep_ms_ = ms;
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return allowed_ > consumed_; });
        ++consumed_;
    }
    // Lets one sleep end and waits until the thread sleeps again (one whole
    // pass), or returns false when it did not come back within 10 s.
    bool run_pass() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_ > allowed_; });
        int64_t target = entered_ + 1;
        ++allowed_;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= target; });
    }
    // Lets the thread go on for good (for the passes that end it).
    void release() {
        std::lock_guard lock(mu_);
        allowed_ = 1 << 30;
        cv_.notify_all();
    }
    int64_t last_sleep_ms() {
        std::lock_guard lock(mu_);
        return last_sleep_ms_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int64_t entered_ = 0, allowed_ = 0, consumed_ = 0, last_sleep_ms_ = 0;
};

struct FlushFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
    std::shared_ptr<Logger> logger = std::make_shared<Logger>(std::nullopt, false, clock);
    std::shared_ptr<Engine> engine;
    std::thread flush;

    void SetUp() override {
        EngineParts parts;
        parts.store = store_in(dir.path());
        parts.logger = logger;
        parts.clock = clock;
        engine = make_engine(std::move(parts));
        flush = std::thread(persist_worker, std::weak_ptr<Engine>(engine));
    }
    void TearDown() override {
        if (engine) engine->shutdown_requested = true;
        clock->release();
        if (flush.joinable()) flush.join();
    }

    template <class F>
    void with_store(F&& f) {
        std::lock_guard lock(engine->store_mu);
        f(engine->store);
    }
    std::vector<std::string> error_messages() {
        std::vector<std::string> out;
        for (auto& e : logger->log_entries())
            if (e.level == LogLevel::Error) out.push_back(e.message);
        return out;
    }
    ino_t inode(const char* name) {
        struct stat st {};
        return stat((dir / name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

TEST_F(FlushFixture, BatchesChangesIntoOneWritePerPass) {
    ASSERT_TRUE(clock->run_pass());
    EXPECT_EQ(clock->last_sleep_ms(), 1000);
    EXPECT_TRUE(fs::is_empty(dir.path()));  // nothing dirty, nothing written

    with_store([&](Store& s) {
        s.devices.push_back(Device{1, {}, {}, {}, {}, {}, {}});
        s.devices_dirty = true;
        for (uint32_t i = 0; i < 3; ++i) s.records.push_back(make_record(1, i));
        s.records_dirty = true;
    });
    ASSERT_TRUE(clock->run_pass());
    ino_t devices = inode("talven_devices.json"), records = inode("talven_records.json");
    EXPECT_NE(devices, 0u);
    EXPECT_NE(records, 0u);
    with_store([&](Store& s) {
        EXPECT_FALSE(s.devices_dirty);
        EXPECT_FALSE(s.records_dirty);
        EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records));
    });

    ASSERT_TRUE(clock->run_pass());
    EXPECT_EQ(inode("talven_devices.json"), devices);
    EXPECT_EQ(inode("talven_records.json"), records);
    EXPECT_TRUE(error_messages().empty());
}

TEST_F(FlushFixture, LogsQueuedMessagesAndEachFailureOnce) {
    fs::create_directory(dir / "talven_records.json.tmp");
    with_store([&](Store& s) {
        s.messages.push_back("Couldn't save settings: Disk quota exceeded (os error 122)");
        s.records.push_back(make_record(1, 1));
        s.records_dirty = true;
    });
    ASSERT_TRUE(clock->run_pass());
    ASSERT_TRUE(clock->run_pass());
    // A failure that repeats every second is logged once.
    const std::string failure = "Error writing talven_records.json: Is a directory (os error 21)";
    EXPECT_EQ(error_messages(),
              (std::vector<std::string>{"Couldn't save settings: Disk quota exceeded (os error 122)", failure}));
    with_store([&](Store& s) {
        EXPECT_TRUE(s.messages.empty());
        EXPECT_TRUE(s.records_dirty);
    });

    fs::remove(dir / "talven_records.json.tmp");
    ASSERT_TRUE(clock->run_pass());
    with_store([&](Store& s) { EXPECT_FALSE(s.records_dirty); });
    EXPECT_EQ(error_messages().size(), 2u);

    // Failing again after a save that worked is news again.
    fs::create_directory(dir / "talven_records.json.tmp");
    with_store([&](Store& s) { s.records_dirty = true; });
    ASSERT_TRUE(clock->run_pass());
    ASSERT_TRUE(clock->run_pass());
    EXPECT_EQ(error_messages().size(), 3u);
}

TEST_F(FlushFixture, RetriesFailedSettingsEveryPassUntilTheyAreWritten) {
    ASSERT_TRUE(clock->run_pass());
    fs::create_directory(dir / "talven_config.json.tmp");
    with_store([&](Store& s) {
        Config changed;
        changed.maxDevices = 7;
        save_config(s, std::move(changed));
    });
    ASSERT_TRUE(clock->run_pass());
    ASSERT_TRUE(clock->run_pass());
    const std::string failure = "Couldn't save settings: Is a directory (os error 21)";
    // Tried every pass, logged once while it repeats, as for the times.
    EXPECT_EQ(error_messages(), std::vector<std::string>{failure});
    EXPECT_FALSE(fs::exists(dir / "talven_config.json"));

    fs::remove(dir / "talven_config.json.tmp");
    ASSERT_TRUE(clock->run_pass());
    EXPECT_EQ(read_file(dir / "talven_config.json").rfind(R"({"maxDevices":7,)", 0), 0u);
    with_store([&](Store& s) {
        EXPECT_FALSE(s.config_dirty);
        EXPECT_EQ(s.save_failure[index_of(StoredFile::Config)], "");
    });
    ASSERT_TRUE(clock->run_pass());
    EXPECT_EQ(error_messages().size(), 1u);
}

// The close's own save: what it could not write is counted for the window,
// and once the disk takes it again nothing is left.
TEST_F(FlushFixture, SaveBeforeCloseSaysWhatIsOnNoDiskAndWhy) {
    fs::create_directory(dir / "talven_records.json.tmp");
    with_store([&](Store& s) {
        add_device(s, Device{1, {}, {}, {}, {}, {}, {}});
        ASSERT_TRUE(add_record(s, make_record(1, 1)));
        ASSERT_TRUE(add_record(s, make_record(1, 2)));
    });
    UnsavedAtClose unsaved = save_before_close(engine);
    EXPECT_EQ(unsaved.times, 2u);
    EXPECT_TRUE(unsaved.timers);  // the positions wait for the times
    EXPECT_EQ(unsaved.reason, "Is a directory (os error 21)");
    EXPECT_EQ(error_messages(),
              (std::vector<std::string>{"Error writing talven_records.json: Is a directory (os error 21)"}));

    fs::remove(dir / "talven_records.json.tmp");
    unsaved = save_before_close(engine);
    EXPECT_FALSE(unsaved.any());
    EXPECT_EQ(unsaved.reason, "");
    with_store([&](Store& s) { EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json(s.records)); });
    EXPECT_TRUE(fs::exists(dir / "talven_devices.json"));

    // Only the positions off the disk: no time is lost, yet the close waits.
    fs::create_directory(dir / "talven_devices.json.tmp");
    with_store([&](Store& s) { note_last_record(s, 1, 2, "10:00:00.000", 1717243200000); });
    unsaved = save_before_close(engine);
    EXPECT_EQ(unsaved.times, 0u);
    EXPECT_TRUE(unsaved.timers);
    EXPECT_EQ(unsaved.reason, "Is a directory (os error 21)");
}

TEST_F(FlushFixture, EndsOnShutdownWithoutSaving) {
    ASSERT_TRUE(clock->run_pass());
    with_store([&](Store& s) {
        s.records.push_back(make_record(1, 1));
        s.records_dirty = true;
    });
    engine->shutdown_requested = true;
    clock->release();
    flush.join();
    EXPECT_FALSE(fs::exists(dir / "talven_records.json"));
}

TEST_F(FlushFixture, EndsWhenTheEngineIsGoneAndNeverKeepsItAlive) {
    ASSERT_TRUE(clock->run_pass());
    std::weak_ptr<Engine> weak = engine;
    with_store([&](Store& s) {
        s.records.push_back(make_record(1, 1));
        s.records_dirty = true;
    });
    engine.reset();  // released here, between passes: the thread holds it only weakly
    EXPECT_TRUE(weak.expired());
    // The release saved what was dirty.
    EXPECT_EQ(read_file(dir / "talven_records.json"), records_to_json({make_record(1, 1)}));
    clock->release();
    flush.join();
}

}  // namespace
}  // namespace talven

// The Engine: revision and change notification, settings changes, the
// release of the last reference on whichever thread drops it, the workers'
// loop, and failures that reach the top of a thread.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine_fixture.h"
#include "pty_modem.h"
#include "engine/received_lines.h"
#include "engine/flush_worker.h"
#include "engine/worker.h"

namespace talven {
namespace {

using testing::EngineFixture;
using testing::framed;
using testing::poll_until;
using testing::read_file;
using testing::time_payload;

TEST(Engine, BuiltWithItsInitialState) {
    testing::TempDir dir;
    EngineParts parts;
    parts.store.data_dir = dir.path();
    auto engine = make_engine(std::move(parts));
    EXPECT_EQ(engine->revision.load(), 1u);
    EXPECT_EQ(engine->clock, system_clock());
    ASSERT_NE(engine->zone, nullptr);
    EXPECT_EQ(engine->zone->name(), Zone::local()->name());
    EXPECT_EQ(engine->run.upload_batch, 100u);
    EXPECT_FALSE(engine->run.running || engine->run.paused || engine->run.reconnecting);
    EXPECT_EQ(engine->daemon, nullptr);
    EXPECT_EQ(engine->modem_link, nullptr);
    EXPECT_EQ(engine->notifier, nullptr);
    EXPECT_FALSE(engine->shutdown_requested.load());
    EXPECT_EQ(engine->store.data_dir, dir.path());
    const int64_t before = system_clock()->now_us();
    EXPECT_GE(now_us(*engine), before);
    EXPECT_LE(now_ms(*engine) - before / 1000, 60'000);

    // Without a notifier only the revision moves.
    notify_changed(*engine);
    EXPECT_EQ(engine->revision.load(), 2u);
}

TEST(Engine, ConcurrentNotifiesAreCountedAndServedOneAtATime) {
    EngineFixture fx;
    std::atomic<int> calls{0}, inside{0};
    std::atomic<bool> overlapped{false};
    set_notifier(*fx.engine, std::make_shared<std::function<void(const UiEvent&)>>([&](const UiEvent& e) {
                     if (inside.fetch_add(1) != 0) overlapped = true;
                     if (std::holds_alternative<UiChanged>(e)) calls.fetch_add(1);
                     inside.fetch_sub(1);
                 }));
    constexpr int THREADS = 8, EACH = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < EACH; ++i) notify_changed(*fx.engine);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(fx.engine->revision.load(), 1u + THREADS * EACH);
    EXPECT_EQ(calls.load(), THREADS * EACH);
    EXPECT_FALSE(overlapped.load());
    // A replaced notifier is no longer called.
    set_notifier(*fx.engine, nullptr);
    notify_changed(*fx.engine);
    EXPECT_EQ(calls.load(), THREADS * EACH);
}

TEST(Engine, UnchangedSettingWritesNothingEvenWhereNothingCanBeWritten) {
    testing::TempDir dir;
    testing::write_file(dir / "blocker", "");
    EngineParts parts;
    // Below a regular file: no write can succeed, whoever runs the test.
    parts.store.data_dir = dir / "blocker" / "data";
    parts.store.config.maxDevices = 5;
    auto engine = make_engine(std::move(parts));

    EXPECT_FALSE(change_settings(*engine, [](Config& c) { c.maxDevices = 5; }));
    EXPECT_FALSE(change_settings(*engine, [](Config&) {}));
    {
        std::lock_guard lock(engine->store_mu);
        EXPECT_TRUE(engine->store.messages.empty());
    }

    // A real change is in force even though its save fails.
    EXPECT_TRUE(change_settings(*engine, [](Config& c) { c.maxDevices = 6; }));
    EXPECT_EQ(get_config(*engine).maxDevices, 6u);
    std::lock_guard lock(engine->store_mu);
    ASSERT_EQ(engine->store.messages.size(), 1u);
    EXPECT_EQ(engine->store.messages[0].rfind("Couldn't save settings: ", 0), 0u);
}

TEST(Engine, AbsentAndEmptyTextsDifferInSettings) {
    Config absent, empty;
    empty.clubName = "";
    EXPECT_FALSE(config_eq(absent, empty));
    EXPECT_TRUE(config_eq(clone_config(empty), empty));
}

TEST(Engine, RecordKeyIsTimerTimeAndBibOnly) {
    const Record first{3, 1, "1", "12a", 500, 10, "T", RecordStatus::Local, std::nullopt};
    Record renumbered = first;
    renumbered.recordNum = 7;
    renumbered.chnlNum = "2";
    renumbered.acquired = 99;
    renumbered.status = RecordStatus::Synced;
    Record upper = first, other_timer = first, other_time = first;
    upper.enteredBib = "12A";
    other_timer.deviceNum = 4;
    other_time.microseconds = 501;

    RecordKeySet keys;
    EXPECT_FALSE(keys.insert_record_key(record_key(first)));
    EXPECT_EQ(record_key(renumbered), record_key(first));
    EXPECT_TRUE(keys.insert_record_key(record_key(renumbered)));
    EXPECT_EQ(keys.size(), 1u);
    for (const Record& r : {upper, other_timer, other_time}) EXPECT_FALSE(keys.insert_record_key(record_key(r)));
    EXPECT_EQ(keys.size(), 4u);
}

// The purged keys, kept compactly in order: each copy found, near misses not,
// whatever order and repeats they came in, also across the dropping of the
// oldest and the packing of the bibs' bytes that follows.
TEST(Engine, PurgedKeysFindEveryCopyAndForgetTheOldest) {
    const std::string long_bib(300, 'b');  // longer than one length byte says
    const std::vector<RecordKey> first = {{2, 50, "7"}, {1, 50, "7"}, {1, 50, ""}, {1, 10, long_bib}, {2, 50, "7"}};
    PurgedKeySet keys;
    EXPECT_EQ(keys.add(first), 4u);
    EXPECT_EQ(keys.add({{1, 60, "9"}}), 1u);                       // newer than all
    EXPECT_EQ(keys.add({{1, 50, "7"}, {1, 5, "x"}, {3, 50, "7"}}), 2u);  // between and before
    EXPECT_EQ(keys.keys(), (std::vector<RecordKey>{{1, 5, "x"}, {1, 10, long_bib}, {1, 50, ""}, {1, 50, "7"},
                                                   {2, 50, "7"}, {3, 50, "7"}, {1, 60, "9"}}));
    const std::vector<RecordKey> misses = {{1, 51, "7"}, {1, 49, "7"}, {4, 50, "7"}, {1, 50, "77"},
                                           {1, 10, long_bib + "b"}, {1, 10, long_bib.substr(1)}, {1, 61, "9"}};
    for (const RecordKey& k : misses) EXPECT_FALSE(keys.contains(k)) << k.deviceNum << " " << k.microseconds;
    EXPECT_EQ(*keys.oldest_us(), 5);
    EXPECT_EQ(*keys.newest_us(), 60);

    EXPECT_EQ(keys.forget_before(50), 2u);
    EXPECT_FALSE(keys.contains({1, 10, long_bib}));
    for (const RecordKey& k : {RecordKey{1, 50, ""}, RecordKey{1, 50, "7"}, RecordKey{3, 50, "7"}, RecordKey{1, 60, "9"}})
        EXPECT_TRUE(keys.contains(k)) << k.deviceNum << " " << k.microseconds << " " << k.enteredBib;
    EXPECT_LT(keys.memory_bytes(), 200u) << "the long bib's bytes were packed away";
    EXPECT_EQ(keys.forget_before(61), 5u);
    EXPECT_TRUE(keys.empty());

    // In the set of all keys, a purged one is known and stays on erase.
    RecordKeySet all;
    all.purged().add({{1, 50, "7"}});
    EXPECT_TRUE(all.insert_record_key({1, 50, "7"}));
    EXPECT_FALSE(all.erase({1, 50, "7"}));
    EXPECT_TRUE(all.contains({1, 50, "7"}));
    EXPECT_EQ(all.size(), 1u);
}

TEST(EngineRelease, SavesWhatIsDirtyAndLogsNothing) {
    EngineFixture fx;
    handle_line(*fx.engine, framed(time_payload(3, 1, "101", "10:00:05.50")));
    const size_t logged = fx.logger->log_entries().size();
    std::weak_ptr<Engine> weak = fx.engine;
    fx.engine.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_NE(read_file(fx.dir / RECORDS_FILE).find("\"101\""), std::string::npos);
    EXPECT_NE(read_file(fx.dir / DEVICES_FILE).find("10:00:05.50"), std::string::npos);
    EXPECT_EQ(fx.logger->log_entries().size(), logged);
}

TEST(EngineRelease, FailedSaveIsDroppedSilently) {
    testing::TempDir dir;
    testing::write_file(dir / "blocker", "");
    auto logger = std::make_shared<Logger>(std::nullopt, false);
    EngineParts parts;
    parts.store.data_dir = dir / "blocker" / "data";
    parts.logger = logger;
    auto engine = make_engine(std::move(parts));
    handle_line(*engine, framed(time_payload(3, 1, "101", "10:00:05.50")));
    const size_t logged = logger->log_entries().size();
    engine.reset();
    EXPECT_EQ(logger->log_entries().size(), logged);
}

TEST(EngineFlush, StoredTimeReachesTheFileWhileTheEngineLives) {
    EngineFixture fx;
    std::weak_ptr<Engine> weak = fx.engine;
    std::thread flush([weak] { persist_worker(weak); });
    handle_line(*fx.engine, framed(time_payload(3, 1, "101", "10:00:05.50")));
    EXPECT_TRUE(poll_until([&] { return read_file(fx.dir / RECORDS_FILE).find("\"101\"") != std::string::npos; },
                           10'000));
    fx.engine->shutdown_requested = true;
    flush.join();
    std::lock_guard lock(fx.engine->store_mu);
    EXPECT_FALSE(fx.engine->store.records_dirty);
}

// Records on which thread the notifier's callable was destroyed, i.e. where
// the Engine released its fields.
struct ReleaseProbe {
    std::shared_ptr<std::atomic<std::thread::id>> released_on = std::make_shared<std::atomic<std::thread::id>>();
    struct Marker {
        std::shared_ptr<std::atomic<std::thread::id>> where;
        ~Marker() {
            if (where) where->store(std::this_thread::get_id());
        }
    };
    ChangeNotifier notifier() const {
        auto marker = std::make_shared<Marker>();
        marker->where = released_on;
        return std::make_shared<std::function<void(const UiEvent&)>>([marker](const UiEvent&) {});
    }
};

TEST(EngineRelease, LastReferenceDroppedOnTheFlushThread) {
    EngineFixture fx;
    ReleaseProbe probe;
    set_notifier(*fx.engine, probe.notifier());

    // "flush" logs the queued message while it holds its strong reference;
    // the listener keeps it there until the test has let go of the Engine.
    std::atomic<bool> in_listener{false}, let_go{false};
    fx.logger->set_listener([&](const LogEntry& e) {
        if (e.message != "hold") return;
        in_listener = true;
        poll_until([&] { return let_go.load(); }, 10'000);
    });
    {
        std::lock_guard lock(fx.engine->store_mu);
        fx.engine->store.messages.push_back("hold");
    }
    std::weak_ptr<Engine> weak = fx.engine;
    std::thread flush([weak] { persist_worker(weak); });
    const auto flush_id = flush.get_id();
    ASSERT_TRUE(poll_until([&] { return in_listener.load(); }, 10'000));

    // A time stored after flush's pass began: only the release can write it.
    // (Added directly: logging now would wait for the held listener.)
    {
        std::lock_guard lock(fx.engine->store_mu);
        add_record(fx.engine->store, Record{3, 1, "1", "101", 1, 1, "T", RecordStatus::Local, std::nullopt});
    }
    fx.engine.reset();
    EXPECT_FALSE(weak.expired());  // flush still holds it
    let_go = true;
    flush.join();  // flush found the Engine gone and ended

    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(probe.released_on->load(), flush_id);
    EXPECT_NE(read_file(fx.dir / RECORDS_FILE).find("\"101\""), std::string::npos);
    fx.logger->set_listener(nullptr);
}

TEST(EngineRelease, LastReferenceDroppedOnThePollThreadItself) {
    EngineFixture fx;
    ReleaseProbe probe;
    set_notifier(*fx.engine, probe.notifier());
    auto daemon = std::make_shared<Daemon>();
    fx.engine->daemon = daemon;

    std::atomic<bool> go{false}, done{false};
    std::shared_ptr<Engine> last = std::move(fx.engine);
    std::thread::id poll_id;
    {
        std::lock_guard lock(daemon->thread_mu);
        daemon->thread = std::thread([&go, &done, engine = std::move(last)]() mutable {
            poll_until([&] { return go.load(); }, 10'000);
            // The Engine releases the Daemon, which holds this very thread's
            // handle: it must be detached, not joined.
            engine.reset();
            done = true;
        });
        poll_id = daemon->thread.get_id();
    }
    daemon.reset();
    go = true;
    ASSERT_TRUE(poll_until([&] { return done.load(); }, 10'000));
    EXPECT_EQ(probe.released_on->load(), poll_id);
}

// A change notifier that throws while `failing` is set.
ChangeNotifier throwing_notifier(std::shared_ptr<std::atomic<bool>> failing) {
    return std::make_shared<std::function<void(const UiEvent&)>>([failing](const UiEvent&) {
        if (failing->load()) throw std::runtime_error("notifier broke");
    });
}

TEST(LineHandlerFailure, IsLoggedOnceAndTheNextLineIsStillStored) {
    EngineFixture fx;
    auto failing = std::make_shared<std::atomic<bool>>(true);
    set_notifier(*fx.engine, throwing_notifier(failing));

    handle_line(*fx.engine, framed(time_payload(3, 1, "101", "10:00:05.50")));
    handle_line(*fx.engine, framed(time_payload(3, 2, "102", "10:00:06.50")));
    EXPECT_EQ(fx.new_logs(),
              (std::vector<std::string>{"INFO Auto-created device entry for #3 (no TX message received)",
                                        "INFO Stored record: Device 3, Record 1, Bib 101, Time 10:00:05.50",
                                        "ERROR Failed to handle a received line: notifier broke",
                                        "INFO Stored record: Device 3, Record 2, Bib 102, Time 10:00:06.50"}));
    failing->store(false);
    handle_line(*fx.engine, framed(time_payload(3, 3, "103", "10:00:07.50")));
    ASSERT_EQ(fx.records().size(), 3u);
    EXPECT_EQ(fx.device(3)->lastRecord, 3u);
}

TEST(WorkerLoop, AThrowingPassIsLoggedOncePerKindAndTheLoopGoesOn) {
    EngineFixture fx;
    int passes = 0;
    std::vector<int64_t> slept;
    Worker worker{"test-worker", "Test pass failed", 5, 7, [&](Engine& e) -> int64_t {
                      slept.push_back(fx.clock->slept_ms());
                      ++passes;
                      if (passes <= 3) throw std::runtime_error("disk on fire");
                      if (passes == 4) throw 42;
                      if (passes == 5) throw std::runtime_error("disk on fire");
                      if (passes == 7) request_shutdown(e);
                      return 20;
                  }};
    run_worker(fx.engine, worker);
    EXPECT_EQ(passes, 7);
    // First wait, then the retry wait after each failure, then the pass's own.
    EXPECT_EQ(slept, (std::vector<int64_t>{5, 12, 19, 26, 33, 40, 60}));
    EXPECT_EQ(fx.new_logs(),
              (std::vector<std::string>{"ERROR Test pass failed: disk on fire", "ERROR Test pass failed"}));
}

// A pass with an hour's wait: only the shutdown signal can end it soon, so a
// wait that does not wake would hang this test.
Worker hour_long_worker(std::atomic<int>& passes) {
    return Worker{"test-worker", "Test pass failed", 0, 0, [&passes](Engine&) -> int64_t {
                      ++passes;
                      return 3'600'000;
                  }};
}

TEST(WorkerLoop, WaitEndsAtOnceOnShutdownAndWhenTheEngineIsReleased) {
    testing::TempDir dir;
    for (bool release : {false, true}) {
        EngineParts parts;
        parts.store.data_dir = dir.path();
        auto engine = make_engine(std::move(parts));  // the system clock
        std::atomic<int> passes{0};
        std::thread t([weak = std::weak_ptr<Engine>(engine), &passes] { run_worker(weak, hour_long_worker(passes)); });
        ASSERT_TRUE(poll_until([&] { return passes.load() == 1; }, 10'000));
        if (release)
            engine.reset();
        else
            request_shutdown(*engine);
        t.join();
        EXPECT_EQ(passes.load(), 1);
    }
}

}  // namespace
}  // namespace talven

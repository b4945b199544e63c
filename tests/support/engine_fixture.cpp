/*
 * Builds an Engine for tests and turns what it did into plain values they can compare. A payload
 * given to feed is framed and handled on the calling thread, and the log lines it caused come back
 * through new_logs, which keeps its place in the logger's entries. The state readers return copies
 * made under the Engine's locks, so a test holds no reference into live state.
 */
#include "engine_fixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "radio/protocol.h"
#include "engine/received_lines.h"

namespace talven::testing {

std::string log_line(const LogEntry& entry) {
    return fmt::format("{} {}", log_level_word(entry.level), entry.message);
}

std::string framed(std::string_view payload) { return build_frame(payload); }

std::string time_payload(uint32_t n, uint32_t r, std::string_view bib, std::string_view time, std::string_view chnl,
                         std::string_view type) {
    // The arguments are not in wire order: (5, 2, "15", "10:00:00") with the defaults gives 5, 2,
    // 1, 1, 1, T, 15, 10:00:00, separated by tabs.
    return fmt::format("{}\t{}\t1\t1\t{}\t{}\t{}\t{}", n, r, chnl, type, bib, time);
}

std::shared_ptr<Engine> make_counting_engine(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock,
                                             std::shared_ptr<const Zone> zone, std::shared_ptr<Logger> logger,
                                             std::shared_ptr<std::atomic<int>> notified, PortOpener opener) {
    EngineParts parts;
    parts.store.data_dir = data_dir;
    parts.logger = std::move(logger);
    parts.port_opener = std::move(opener);
    parts.clock = std::move(clock);
    parts.zone = std::move(zone);
    auto engine = make_engine(std::move(parts));
    // The callback shares ownership of the counter, so an event that comes after the caller has
    // let go of it still has something to count on.
    set_notifier(*engine, std::make_shared<std::function<void(const UiEvent&)>>([notified](const UiEvent& event) {
                     if (std::holds_alternative<UiChanged>(event)) notified->fetch_add(1);
                 }));
    return engine;
}

EngineFixture::EngineFixture()
    : clock(std::make_shared<FakeClock>()), notified(std::make_shared<std::atomic<int>>(0)) {
    auto berlin = Zone::named("Europe/Berlin");
    EXPECT_TRUE(berlin.ok()) << (berlin.ok() ? "" : berlin.error());
    // A missing zone marks the test as failed but does not stop the constructor, so UTC stands in
    // to keep the logger and Engine usable.
    zone = berlin.ok() ? berlin.value() : Zone::utc();
    logger = std::make_shared<Logger>(std::nullopt, false, clock, zone);
    engine = make_counting_engine(dir.path(), clock, zone, logger, notified);
}

EngineFixture::~EngineFixture() { engine.reset(); }

std::vector<std::string> EngineFixture::new_logs() {
    const auto entries = logger->log_entries();
    std::vector<std::string> out;
    for (size_t i = seen_logs_; i < entries.size(); ++i) out.push_back(log_line(entries[i]));
    seen_logs_ = entries.size();
    return out;
}

std::vector<std::string> EngineFixture::feed(std::string_view payload) {
    // Drops the lines left from earlier steps, which a later new_logs will not return either.
    new_logs();
    handle_line(*engine, framed(payload));
    return new_logs();
}

std::vector<Device> EngineFixture::devices() {
    std::lock_guard lock(engine->store_mu);
    return engine->store.devices;
}

std::vector<Record> EngineFixture::records() {
    std::lock_guard lock(engine->store_mu);
    return engine->store.records;
}

std::optional<Device> EngineFixture::device(uint32_t n) {
    std::lock_guard lock(engine->store_mu);
    if (const Device* d = find_device(engine->store, n)) return *d;
    return std::nullopt;
}

RunState EngineFixture::run() {
    auto lock = lock_run_state(*engine);
    return engine->run;
}

}  // namespace talven::testing

// An Engine in a fresh temporary data folder, on a FakeClock, in a zone with
// summer time (Europe/Berlin), with a memory-only Logger whose entries a test
// reads, and a counting change notifier.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"
#include "fake_clock.h"
#include "base/log.h"
#include "temp_dir.h"

namespace talven::testing {

// A log entry reduced to what the tests compare: "WARN Unknown message format: X".
std::string log_line(const LogEntry& entry);

// The whole framed line of `payload`, CR LF included.
std::string framed(std::string_view payload);

// The payload of a time record: n TAB r TAB 1 TAB 1 TAB chnl TAB type TAB bib TAB time.
std::string time_payload(uint32_t n, uint32_t r, std::string_view bib, std::string_view time,
                         std::string_view chnl = "1", std::string_view type = "T");

// An Engine on `data_dir` with the given clock, zone, logger and port opener,
// whose Changed events count up `notified`.
std::shared_ptr<Engine> make_counting_engine(const std::filesystem::path& data_dir, std::shared_ptr<Clock> clock,
                                             std::shared_ptr<const Zone> zone, std::shared_ptr<Logger> logger,
                                             std::shared_ptr<std::atomic<int>> notified, PortOpener opener = nullptr);

class EngineFixture {
public:
    EngineFixture();
    ~EngineFixture();

    TempDir dir;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<const Zone> zone;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<std::atomic<int>> notified;  // Changed events received

    // Log lines (see log_line) written since the last call.
    std::vector<std::string> new_logs();
    // Handles the framed payload; returns the log lines it wrote.
    std::vector<std::string> feed(std::string_view payload);

    // Copies taken under the Engine's locks.
    std::vector<Device> devices();
    std::vector<Record> records();
    std::optional<Device> device(uint32_t n);
    RunState run();

private:
    size_t seen_logs_ = 0;
};

}  // namespace talven::testing

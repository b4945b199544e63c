// Any sequence of received lines ends in the handler's own log lines and a
// consistent store. Input: lines split at "\n"; a line starting with "!" is
// handed over as raw bytes, any other is framed first (so the check passes
// and the fuzzer reaches the kinds of lines).
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "base/log.h"
#include "radio/protocol.h"
#include "engine/received_lines.h"

using namespace talven;

namespace {

// Fixed time, so a crash reproduces from its input alone.
class StillClock final : public Clock {
public:
    int64_t now_us() const override { return 1'717'243'200'000'000; }
    void sleep_ms(int64_t) override {}
};

bool known_message(std::string_view m) {
    static constexpr std::string_view PREFIXES[] = {
        "Failed to parse message: ", "Unknown message format: ", "Discovered device #", "Device ",
        "TX ", "Talven #", "Auto-created device entry for #", "Stored record: Device ",
        "Out of sync with device ", "Unexpected record number: ",
    };
    for (auto p : PREFIXES)
        if (m.starts_with(p)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::filesystem::path dir = [] {
        auto p = std::filesystem::temp_directory_path() / "talven-handle-line-fuzz";
        std::filesystem::create_directories(p);
        return p;
    }();
    static const std::shared_ptr<const Zone> zone = [] {
        auto z = Zone::named("Europe/Berlin");
        return z.ok() ? z.value() : Zone::utc();
    }();

    auto logger = std::make_shared<Logger>(std::nullopt, false);
    logger->set_listener([](const LogEntry& e) {
        if (!known_message(e.message)) std::abort();
    });
    EngineParts parts;
    parts.store.data_dir = dir;
    parts.logger = logger;
    parts.clock = std::make_shared<StillClock>();
    parts.zone = zone;
    auto engine = make_engine(std::move(parts));

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line.front() == '!')
            handle_line(*engine, line.substr(1));
        else
            handle_line(*engine, build_frame(line));
        start = end + 1;
    }

    {
        std::lock_guard lock(engine->store_mu);
        Store& s = engine->store;
        if (s.record_keys.size() != s.records.size()) std::abort();
        for (size_t i = 0; i < s.devices.size(); ++i) {
            const Device& d = s.devices[i];
            for (size_t j = i + 1; j < s.devices.size(); ++j)
                if (s.devices[j].deviceNum == d.deviceNum) std::abort();
            const bool any = d.lastRecord || d.lastTime || d.lastDay;
            const bool all = d.lastRecord && d.lastTime && d.lastDay;
            if (any != all) std::abort();
        }
        // Timers and times are not written to disk per input.
        s.devices_dirty = s.records_dirty = false;
    }
    logger->set_listener(nullptr);
    return 0;
}

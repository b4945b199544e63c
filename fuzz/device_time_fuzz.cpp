// Timers' time texts and the small text readers: no input may crash, throw
// or overflow (UndefinedBehaviorSanitizer aborts on signed overflow).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "engine/time_instant.h"
#include "radio/protocol.h"
#include "radio/received_message.h"
#include "base/utf8.h"

using namespace talven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto berlin = Zone::named("Europe/Berlin");
    static const auto utc = Zone::utc();
    if (size < 4) return 0;
    // The first bytes pick the date, including absurd years; the rest is the text.
    const int year = static_cast<int16_t>(data[0] | (data[1] << 8)) * (data[2] & 0x80 ? 20000 : 1);
    const LocalDate date{year, 1u + data[2] % 12u, 1u + data[3] % 31u};
    const std::string_view text(reinterpret_cast<const char*>(data + 4), size - 4);

    (void)device_time_to_micros(text, date, berlin.ok() ? *berlin.value() : *utc);
    (void)device_time_to_micros(text, date, *utc);
    // A timer's reading in a fixed offset and in the zone, near an instant of
    // years -32768..32767, and the instant chosen for it across a re-sync.
    const int64_t near_us = (static_cast<int16_t>(data[0] | (data[1] << 8)) - int64_t{1970}) * 31'556'952'000'000;
    const Zone& zone = berlin.ok() ? *berlin.value() : *utc;
    if (const auto parts = read_device_time(text)) {
        (void)latest_in_offset(*parts, near_us, static_cast<int8_t>(data[1]) * 900'000'000LL);
        if (const auto micros = device_time_near(*parts, near_us, zone)) {
            TimeRecord t;
            t.record = data[2];
            t.time = *parts;
            t.micros = *micros;
            Device timer;
            timer.syncAt = near_us / 1000;
            timer.earlierSyncAt = near_us / 1000 - static_cast<int8_t>(data[3]) * 3'600'000LL;
            timer.earlierSyncUntil = near_us / 1000 - data[3];
            timer.earlierSyncRecord = data[3] % 4;
            (void)time_instant(t, &timer, near_us, zone);
        }
    }
    (void)parse_leading_int(text);
    const std::string head = take_chars(text, data[3] % 8);
    if (!text.starts_with(head)) std::abort();
    return 0;
}

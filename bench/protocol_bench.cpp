// Cost of the frame work done for every received and sent line.
#include <benchmark/benchmark.h>

#include <string>

#include "radio/protocol.h"

namespace {

using namespace talven;

// An 8-field time record as a timer sends it, CR LF included.
const std::string RECORD_LINE = build_frame("3\t17\t1\t1\tE\t142\t9:05:03.2500\tPUNCH");

// The 33 payload bytes stand here without braces, CRC or line end, so this times the checksum
// alone.
void BM_Crc16ArcPayload(benchmark::State& state) {
    const std::string payload = "3\t17\t1\t1\tE\t142\t9:05:03.2500\tPUNCH";
    for (auto _ : state) benchmark::DoNotOptimize(crc16_arc(payload));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_Crc16ArcPayload);

// At 4096 bytes the cost per byte outweighs the fixed cost of a call.
void BM_Crc16ArcLongLine(benchmark::State& state) {
    const std::string line(4096, 'x');
    for (auto _ : state) benchmark::DoNotOptimize(crc16_arc(line));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_Crc16ArcLongLine);

void BM_ParseFrameRecordLine(benchmark::State& state) {
    for (auto _ : state) {
        auto frame = parse_frame(RECORD_LINE);
        benchmark::DoNotOptimize(frame);
    }
    // Counts the whole frame, so the rate is not directly comparable with the payload benchmark's,
    // which leaves the framing out.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * RECORD_LINE.size()));
}
BENCHMARK(BM_ParseFrameRecordLine);

void BM_ParseFrameNoise(benchmark::State& state) {
    // A worst case for the brace search: many "{" before a single "}".
    const std::string line = std::string(4000, '{') + "}zz\r\n";
    // A search that rescanned from each brace to the closing one would take 1 + 2 + ... + 4000,
    // about 8 million steps a line.
    for (auto _ : state) {
        auto frame = parse_frame(line);
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_ParseFrameNoise);

void BM_BuildPollFrame(benchmark::State& state) {
    // Both calls are inside the loop, so the time covers making the payload text as well as
    // framing it.
    for (auto _ : state) benchmark::DoNotOptimize(build_frame(poll_payload(12, 345)));
}
BENCHMARK(BM_BuildPollFrame);

void BM_DeviceTimeToMicros(benchmark::State& state) {
    // Looked up once before the loop, which keeps the zone lookup out of the measured time.
    const auto zone = Zone::named("Europe/Berlin").value();
    const LocalDate date{2024, 6, 1};
    for (auto _ : state) benchmark::DoNotOptimize(device_time_to_micros("9:05:03.2500", date, *zone));
}
BENCHMARK(BM_DeviceTimeToMicros);

}  // namespace

// Immediate commands that touch no disk, end to end as the window runs
// them: the arguments' JSON text read, the call dispatched on this thread,
// the answer written as JSON text. `logs` answers a full ring of 5000
// entries. Run from a Release build.
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/null_shell.h"
#include "store/store_load.h"

namespace talven {
namespace {

struct Bench {
    Bench() {
        char tmpl[] = "/tmp/talven-dispatch-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        EngineParts parts;
        parts.store = std::move(load_store(dir).value());
        parts.logger = std::make_shared<Logger>(std::nullopt, false);
        auto state = std::make_shared<AppState>();
        state->engine = make_engine(std::move(parts));
        state->auth = std::make_shared<AuthState>();
        state->update.status = UpdateStatus{"ready", "0.2.0"};
        // A full ring of what a race day logs, some with characters to escape.
        for (size_t i = 0; i < LOG_RING_CAPACITY; ++i) {
            state->engine->logger->log(
                static_cast<LogLevel>(i % 4),
                i % 10 == 0 ? fmt::format("Stored record: Device {} \"bib\" {}\tch 1", i % 12, i)
                            : fmt::format("Synced {} times for Talven #{}", i % 100, i % 12));
        }
        app = std::make_unique<App>(std::make_shared<NullShell>());
        app->register_state(state);
    }
    ~Bench() {
        app.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<App> app;
};

Bench& bench() {
    static Bench b;
    return b;
}

void run_command(benchmark::State& st, const char* name) {
    App& app = *bench().app;
    const std::string args_text = "{}";
    size_t bytes = 0;
    for (auto _ : st) {
        std::string answer;
        dispatch(app, name, nlohmann::json::parse(args_text), Responder([&](CommandResult r) {
                     answer = r ? std::move(r.value().text) : error_json(r.error());
                 }));
        bytes = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    st.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_app_info(benchmark::State& st) { run_command(st, "app_info"); }
void BM_update_status(benchmark::State& st) { run_command(st, "update_status"); }
void BM_logs_5000(benchmark::State& st) { run_command(st, "logs"); }

BENCHMARK(BM_app_info)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_update_status)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_logs_5000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven

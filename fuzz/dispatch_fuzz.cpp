// Any command name with any JSON arguments is answered exactly once and
// nothing escapes the dispatcher. Input: the name up to the first "\n", then
// the arguments as JSON text (used as a JSON string when it does not parse).
// Commands that reach past the process (ports, the network, the login
// server, installing) go to a shell without a registered state, so only
// their name and state checks run; the rest run their bodies against an
// Engine in a temporary folder.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/null_shell.h"
#include "store/store_load.h"

using namespace talven;

namespace {

const std::set<std::string_view> OUTSIDE = {"list_ports", "set_port", "start", "stop", "club_pin", "login_start",
                                            "read_modem_network", "program_modem_network", "install_update"};

struct World {
    World() {
        char tmpl[] = "/tmp/talven-dispatch-fuzz-XXXXXX";
        dir = mkdtemp(tmpl);
        auto store = load_store(dir);
        if (!store) std::abort();
        EngineParts parts;
        parts.store = std::move(store.value());
        parts.logger = std::make_shared<Logger>(std::nullopt, false);
        auto state = std::make_shared<AppState>();
        state->engine = make_engine(std::move(parts));
        state->auth = std::make_shared<AuthState>();
        app = std::make_unique<App>(std::make_shared<NullShell>());
        app->register_state(state);
        stateless = std::make_unique<App>(std::make_shared<NullShell>());
    }
    ~World() {
        app.reset();
        stateless.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<App> app;
    std::unique_ptr<App> stateless;
};

struct Count {
    std::mutex mu;
    std::condition_variable cv;
    int answers = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World world;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t cut = input.find('\n');
    const std::string_view name = input.substr(0, cut);
    const std::string_view rest = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
    nlohmann::json args = nlohmann::json::parse(rest, nullptr, false);
    if (args.is_discarded()) args = std::string(rest);

    auto count = std::make_shared<Count>();
    App& app = OUTSIDE.contains(name) ? *world.stateless : *world.app;
    dispatch(app, name, std::move(args), Responder([count](CommandResult r) {
                 if (r.ok()) {
                     // A result is one JSON value.
                     if (nlohmann::json::parse(r.value().text, nullptr, false).is_discarded()) std::abort();
                 }
                 std::lock_guard lock(count->mu);
                 ++count->answers;
                 count->cv.notify_all();
             }));
    std::unique_lock lock(count->mu);
    if (!count->cv.wait_for(lock, std::chrono::seconds(5), [&] { return count->answers > 0; })) std::abort();
    if (count->answers != 1) std::abort();
    return 0;
}

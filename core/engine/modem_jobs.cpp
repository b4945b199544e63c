// The jobs behind the page's read_modem_network and program_modem_network.
#include "engine/modem_jobs.h"

#include <variant>

#include <fmt/format.h>

namespace talven {

namespace {

// Runs `dialogue` on the Link the job should use: the running Daemon's, or a
// temporary one on the selected port kept in the modem slot meanwhile.
template <class T, class F>
Result<T> with_modem_link(const std::shared_ptr<Engine>& engine, F&& dialogue) {
    Engine& e = *engine;
    std::shared_ptr<Link> link;
    bool temporary = false;
    {
        // Under control_mu no start can slip in between finding no Daemon
        // and claiming the slot, so a dialogue never runs on a second Link
        // beside a polling one.
        ControlLock control(e);
        std::shared_ptr<Daemon> daemon;
        {
            std::lock_guard lock(e.daemon_mu);
            daemon = e.daemon;
        }
        if (daemon) {
            std::lock_guard lock(daemon->link_mu);
            link = daemon->link;
        }
        if (!link) {
            const Config config = get_config(e);
            if (!config.selectedPortPath) return fail("Choose the modem's serial port first");
            std::lock_guard slot(e.modem_mu);
            if (e.modem_link) return fail("the modem is already busy");
            auto opened = open_link(engine, *config.selectedPortPath);
            if (!opened) return fail(opened.error().text);
            link = std::move(opened.value());
            e.modem_link = link;
            temporary = true;
        }
    }
    notify_changed(e);

    // The temporary Link is closed (reader stopped, writing half released)
    // before the slot is emptied, so a start waiting for the slot finds the
    // port free.
    struct Release {
        Engine& e;
        std::shared_ptr<Link>& link;
        bool temporary;
        ~Release() {
            if (!temporary) return;
            close_link(*link);
            {
                std::lock_guard slot(e.modem_mu);
                if (e.modem_link == link) e.modem_link.reset();
            }
            notify_changed(e);
        }
    } release{e, link, temporary};

    return dialogue(*link);
}


}  // namespace

Result<ModemNetwork> read_modem_network_job(const std::shared_ptr<Engine>& engine, const ModemTimings& t) {
    Engine& e = *engine;
    auto outcome = with_modem_link<ModemNetwork>(engine, [&](Link& link) { return read_network(link, t); });
    if (outcome) {
        const ModemNetwork n = outcome.value();
        log_to(e.logger, LogLevel::Info, fmt::format("Modem network is {}", n));
        change_settings(e, [n](Config& c) { c.modemNetwork = n; });
    } else {
        log_to(e.logger, LogLevel::Error, fmt::format("Couldn't read the modem: {}", outcome.error()));
        change_settings(e, [](Config& c) { c.modemNetwork.reset(); });
    }
    notify_changed(e);
    return outcome;
}

Result<void> program_modem_network_job(const std::shared_ptr<Engine>& engine, ModemNetwork n,
                                       const ModemTimings& t) {
    Engine& e = *engine;
    log_to(e.logger, LogLevel::Warn, fmt::format("Programming the modem to network {}", n));
    auto outcome = with_modem_link<std::monostate>(engine, [&](Link& link) -> Result<std::monostate> {
        if (auto done = program_network(link, n, t); !done) return fail(done.take_error());
        return std::monostate{};
    });
    if (outcome) {
        log_to(e.logger, LogLevel::Success, fmt::format("Modem programmed to network {}", n));
        change_settings(e, [n](Config& c) { c.modemNetwork = n; });
        notify_changed(e);
        return {};
    }
    log_to(e.logger, LogLevel::Error, fmt::format("Reprogramming the modem failed: {}", outcome.error()));
    notify_changed(e);
    return fail(outcome.take_error());
}

}  // namespace talven

// The modem jobs: read and program the modem's network on the running
// Daemon's Link, or on a temporary Link on the selected port.
//
// Threads: a job runs on the calling thread (the shell's blocking pool). It
// takes control_mu while it chooses the Link (the running Daemon's, or a
// temporary one claimed in the modem slot), then the daemon slot, a Daemon's
// link_mu, the store lock and the modem slot one at a time inside it;
// control_mu is released before the dialogue starts.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "radio/modem.h"

namespace talven {

// The page's commands: run a dialogue on the running Daemon's Link, or on a
// temporary Link on selectedPortPath held in the modem slot; log the outcome
// and keep modemNetwork. They block for the whole dialogue (2.5 s at least).
Result<ModemNetwork> read_modem_network_job(const std::shared_ptr<Engine>& engine,
                                            const ModemTimings& timings = {});
Result<void> program_modem_network_job(const std::shared_ptr<Engine>& engine, ModemNetwork n,
                                       const ModemTimings& timings = {});

}  // namespace talven

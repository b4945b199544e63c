// The application state: the one record through which commands and the
// shell's background work reach the core. Built once by setup and registered
// in the shell's managed state (StateSlot); never removed.
//
// Locks: `engine`, `sim` and the port roots never change after registration and need none.
// The login slots live in `auth` under AuthState's two locks; the update slot
// under UpdateSlot::mu. Each lock is held only to take, replace, clear or copy
// its value (the club PIN job refreshes a token on a copy of the session, see
// cloud/auth_services.h). No two of them are held together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/auth_services.h"
#include "engine/engine.h"
#include "radio/sim.h"
#include "shell/update/found_update.h"
#include "shell/update/update_package.h"

namespace talven {

// The last status sent to the page with "update-status".
struct UpdateStatus {
    std::string state;    // "downloading" or "ready"
    std::string version;  // the offered version
    bool operator==(const UpdateStatus&) const = default;
};

// A downloaded package whose signature has been verified, waiting to be
// installed. The package is its private file; it is removed when the last
// PendingUpdate holding it goes.
struct PendingUpdate {
    FoundUpdate update;
    std::shared_ptr<const UpdatePackage> package;
};

struct UpdateSlot {
    std::mutex mu;
    std::optional<PendingUpdate> pending;
    std::optional<UpdateStatus> status;
};

struct AppState {
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Sim> sim;  // present when running with the simulated modem
    // Where list_ports looks for the serial ports: the system's own, or a
    // test start's fake tree.
    std::filesystem::path sysfs_root = "/sys";
    std::filesystem::path dev_root = "/dev";
    // The login in progress (AuthState::login) and the current login
    // (AuthState::login_session), with the services the login uses. Shared:
    // the thread "oauth" keeps it alive while it runs.
    std::shared_ptr<AuthState> auth = std::make_shared<AuthState>();
    UpdateSlot update;
};

// The shell's managed state for the AppState: holds at most one. A second
// registration is dropped (with its references) and the first one stays.
// Threads: any; the lock is a leaf.
class StateSlot {
public:
    void register_state(std::shared_ptr<AppState> state);
    // The registered state, or null before registration.
    std::shared_ptr<AppState> get() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<AppState> state_;
};

}  // namespace talven

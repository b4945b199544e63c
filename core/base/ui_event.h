// What the change notifier and the log listener receive. The engine only
// ever sends Changed; the logger sends Log entries.
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/log.h"

namespace talven {

struct UiChanged {};
struct UiLog {
    LogEntry entry;
};
using UiEvent = std::variant<UiLog, UiChanged>;

// Called under the notifier lock on the notifying thread: must return at
// once, must not log and must not notify.
using ChangeNotifier = std::shared_ptr<std::function<void(const UiEvent&)>>;

}  // namespace talven

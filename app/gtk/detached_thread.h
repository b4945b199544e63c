// Starting the program's long-lived threads: named, with a given stack,
// detached at once (none is ever joined), and with the body wrapped so that
// nothing thrown escapes it.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace talven::gtk {

inline constexpr size_t THREAD_STACK_SIZE = 2 * 1024 * 1024;

// `name` may be null (an unnamed thread). The error is the system's.
Result<void> spawn_detached(const char* name, size_t stack_size, std::function<void()> body);

}  // namespace talven::gtk

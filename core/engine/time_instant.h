// The instant at which a timer made a time it sent: chosen once per received
// time, from its text (read once, TimeRecord::time), its record number, the
// moment it was received and what the timer's entry knows of its clocks; with
// the other instants under which a copy of it may already be stored. The
// repeat check, the duplicate check and the stored time all use this answer.
//
// A timer's clock knows nothing of summer time: it keeps the UTC offset it
// was set in until it is synced again. So a time of day is read
// - without a sync known (never synced, or switched on since): as the zone
//   reads it, at its latest instant not later than DEVICE_CLOCK_AHEAD_US
//   after it was received;
// - with its last sync known: in the offset the zone had at that sync, at its
//   latest instant not later than DEVICE_CLOCK_AHEAD_US after receipt;
// - after a re-sync that changed the offset, while the sync before it is kept
//   (keep_earlier_sync): a record numbered at or below the highest had before
//   the re-sync, or one that the last sync reads as earlier than the re-sync,
//   was made on the clock before it and is read by the sync before (the zone
//   for a timer with none known), at its latest before the re-sync.
//
// Threads: stateless, any thread; the caller holds the lock of the Device it
// passes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/clock.h"
#include "radio/received_message.h"
#include "store/types.h"

namespace talven {

// The other instants a copy of the same time may already be stored under:
// its reading in the zone (as older versions stored every time), and its
// reading in each other offset the zone had within the last year (a timer
// synced in it whose sync was redone or cleared since). The chosen instant
// and repeats are left out.
inline constexpr size_t MAX_OTHER_READINGS = 4;
struct OtherReadings {
    std::array<int64_t, MAX_OTHER_READINGS> at{};
    size_t count = 0;
};

struct TimeInstant {
    int64_t at = 0;  // Unix µs
    OtherReadings others;
};

// `timer` is the sender's entry, or nullptr for a timer not known yet.
TimeInstant time_instant(const TimeRecord& t, const Device* timer, int64_t received_us, const Zone& zone);

// Before a sync confirmed at `at_ms` replaces the timer's last one: the times
// in its memory from before were made on the old clock, so a sync that
// changes the offset keeps the old one, with the highest record number had
// so far, to read them. A sync in the same offset reads them alike and
// changes nothing (an earlier sync kept before stays, with its own re-sync).
// A timer with no sync known was read in the zone, which differs from the
// new offset only for times of a day with a change in it.
void keep_earlier_sync(Device& d, int64_t at_ms, const Zone& zone);
// Drops the sync kept by keep_earlier_sync; true when there was one.
bool forget_earlier_sync(Device& d);

}  // namespace talven

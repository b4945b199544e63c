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
//   (keep_earlier_sync), on one of the two clocks. A timer makes its records
//   in the order of their numbers, so one numbered at or below the highest
//   known to be made before the re-sync was made on the earlier clock. Any
//   other was made on the new clock if it can have been: its reading there
//   (at its latest not later than SYNCED_CLOCK_AHEAD_US after receipt: no
//   time is made after it was received) is no earlier than that clock can
//   have been set. The clock was set when the sync's text reached the timer,
//   not when its confirmation came back: up to SYNC_SET_BEFORE_CONFIRMATION_US
//   before the confirmation, and it runs behind by the radio's delay. Else it
//   was made on the earlier clock (TimeInstant::before_resync), read by the
//   sync before (the zone for a timer with none known) at its latest not
//   later than DEVICE_CLOCK_AHEAD_US after the re-sync.
//   Where both clocks remain possible, the new one is taken: every pass in
//   the hour after the re-sync on the night the clocks go back reads as a
//   possible time of the hour before it, while a time of the earlier clock
//   is possible on the new one only if it waited about an hour in the timer.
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

// How long before its confirmation came back a sync's text may have set the
// timer's clock: the radio's delay both ways, and the confirmations of up to
// 98 other timers queued before it, take seconds.
inline constexpr int64_t SYNC_SET_BEFORE_CONFIRMATION_US = 60 * int64_t{1'000'000};
// How far a clock set by a sync may read ahead of this machine's: it runs
// behind by the radio's delay and drifts by a second or so a day, but this
// machine's own clock may be set a little back after the sync.
inline constexpr int64_t SYNCED_CLOCK_AHEAD_US = 5 * 60 * int64_t{1'000'000};

// The offsets the zone had within the last year that the other readings
// take, at most.
inline constexpr size_t MAX_YEAR_OFFSETS = 4;

// The other instants a copy of the same time may already be stored under:
// its reading in the zone (as older versions stored every time), its
// reading on each of the timer's clocks that was not chosen, and its reading
// in each other offset the zone had within the last year (a timer synced in
// it whose sync was redone or cleared since). The chosen instant and repeats
// are left out.
struct OtherReadings {
    std::array<int64_t, MAX_YEAR_OFFSETS + 4> at{};
    size_t count = 0;
};

struct TimeInstant {
    int64_t at = 0;  // Unix µs
    // Read on the clock before a re-sync although numbered above the records
    // known to be made before it: those up to this one were made before it.
    bool before_resync = false;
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

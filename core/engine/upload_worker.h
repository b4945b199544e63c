// The "upload" thread: passes about once a second that purge synced times of
// earlier days, pick the timer of the most recently received pending time,
// send a batch of its times (newest first) with upload_records, and record
// the outcome: marks in the Store, status and pacing in the RunState, a log
// line, the club's name in the settings.
//
// Pacing: ready (next_attempt_ms 0 or past) or waiting. A success doubles the
// batch (to at most 100) and clears the back-off; a back-off failure halves
// the batch (to at least 10) and doubles the delay (2 s up to 60 s); a coded
// rejection waits the code's delay and leaves batch and delay alone.
//
// Threads: upload_worker is the body of "upload", run by run_worker: it
// holds the Engine only weakly between passes and its wait ends at once on
// shutdown; it takes store_mu and run_mu one at a time, never
// both, and sends with no lock held. Logging and notify_changed happen with
// no Engine lock held. pending_records, mark_synced and purge_synced expect
// the caller to hold store_mu.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cloud/upload.h"
#include "engine/engine.h"

namespace talven {

inline constexpr uint64_t MAX_UPLOAD_BATCH = 100;
inline constexpr uint64_t MIN_UPLOAD_BATCH = 10;
inline constexpr int64_t FIRST_RETRY_DELAY_MS = 2000;
inline constexpr int64_t MAX_RETRY_DELAY_MS = 60000;
inline constexpr int64_t DEFAULT_ERROR_DELAY_MS = 5000;
// Wait after a coded rejection, by code 1 to 11.
inline constexpr std::array<uint16_t, 11> ERROR_CODE_DELAYS_MS = {
    60000, 60000, 5000, 5000, 5000, 5000, 5000, 5000, 5000, 10000, 60000};
inline constexpr int64_t BUSY_PASS_SLEEP_MS = 500;
inline constexpr int64_t PASS_SLEEP_MS = 1000;

// Body of the thread "upload"; returns when the Engine is gone or shut down.
void upload_worker(std::weak_ptr<Engine> engine);

// One pass (steps after the liveness check); returns the pause before the
// next pass in ms. Runs on the calling thread.
int64_t upload_pass(Engine& engine);

// A batch as the upload request carries it.
std::vector<UploadRecord> upload_form(const std::vector<Record>& batch);

// Copies of the times still to send ("local"), in the Store's order.
std::vector<Record> pending_records(const Store& store);
// Newest first: by acquired, then recordNum, both descending; stable.
void sort_pending(std::vector<Record>& pending);
// The first `batch` of timer `device_num`'s copies, in sorted order.
std::vector<Record> take_device_batch(const std::vector<Record>& sorted, uint32_t device_num, uint64_t batch);

// The start of the present local day in Unix µs: the earlier instant when
// midnight repeats, 0 (nothing before it) when midnight was skipped.
int64_t purge_cutoff_us(const Zone& zone, int64_t now_us);
// How long a purged time's key is kept. A timer can send a purged time
// again (a hole refilled, a position cleared and fetched from record 1, a
// late copy); its time of day is read back as the same instant only within
// about a day before now (device_time_near), so two days cover every copy
// that could be taken for the purged time.
inline constexpr int64_t PURGED_KEY_KEEP_US = 48 * 3600 * int64_t{1'000'000};
// How far the key horizon moves on before the keys are saved again for it.
inline constexpr int64_t KEY_HORIZON_SAVE_STEP_US = 3600 * int64_t{1'000'000};

// Removes synced times whose device time lies before `cutoff_us` and keeps
// their keys in record_keys.purged(), so that a copy received later is not stored
// and uploaded again. Keeps the Store's keys and index in step. The removed
// times stay in Store::purged_unsaved, and so in the times file, until their
// keys are on disk. Nothing is removed while the times file cannot be
// written (protected, or the data folder lost). Returns how many times were
// removed.
//
// A key is dropped only once it lies PURGED_KEY_KEEP_US before both the
// cutoff and the key horizon. The wall clock may be set days ahead and put
// right later, when a timer can still send the time, so it alone cannot say
// that two days have passed. The horizon can: the newest kept key's instant
// (a time a timer made, so not later than the present) when the run first
// sees keys, moved on by the steady clock `steady_us` (Clock::steady_us),
// which a clock set by hand does not move. The horizon is saved with the keys
// and a later run goes on from it, so a start with the clock still ahead
// takes no key of a time read on the wrong day for the present.
size_t purge_synced(Store& store, int64_t cutoff_us, int64_t steady_us);

// Marks the stored times of `batch` synced at `now_us`, by identity alone.
void mark_synced(Store& store, const std::vector<Record>& batch, int64_t now_us);

// The wait after a coded rejection.
int64_t error_code_delay_ms(int64_t code);

}  // namespace talven

// The "upload" thread: purge, pacing, batch choice, marks and status.
#include "engine/upload_worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "engine/received_lines.h"
#include "engine/worker.h"
#include "cloud/upload.h"

namespace talven {

namespace {

bool is_empty(const std::optional<std::string>& s) { return !s || s->empty(); }

// Ends the keys that lie PURGED_KEY_KEEP_US before both the cutoff and the
// key horizon (see purge_synced).
void forget_old_keys(Store& store, int64_t cutoff_us, int64_t steady_us) {
    PurgedKeySet& purged = store.record_keys.purged();
    if (purged.empty()) return;
    Store::KeyHorizon& h = store.key_horizon;
    if (!h.set) {
        // The horizon read from the keys file stays the one saved there: it
        // has not moved yet, and the file is not written again for it.
        h.set = true;
        h.instant_us = h.latest_us.value_or(*purged.newest_us());
        h.steady_us = steady_us;
    }
    // Saturating: a keys file may hold any instant.
    int64_t horizon = 0;
    if (__builtin_add_overflow(h.instant_us, std::max<int64_t>(0, steady_us - h.steady_us), &horizon))
        horizon = INT64_MAX;
    h.latest_us = horizon;
    // Saved again once it has moved on by an hour, so that the next run goes
    // on from about where this one ended, not from where its keys last
    // changed (a purge at the day's start, then none for the rest of it).
    const bool resave = !h.saved_us || (horizon > *h.saved_us && static_cast<uint64_t>(horizon) -
                                                                         static_cast<uint64_t>(*h.saved_us) >=
                                                                     static_cast<uint64_t>(KEY_HORIZON_SAVE_STEP_US));
    horizon = std::min(cutoff_us, horizon);
    const bool forgot =
        horizon >= INT64_MIN + PURGED_KEY_KEEP_US && purged.forget_before(horizon - PURGED_KEY_KEEP_US) != 0;
    if (forgot || resave) purged_keys_changed(store);
}

}  // namespace

void mark_synced(Store& store, const std::vector<Record>& batch, int64_t now_us) {
    RecordKeySet sent(batch.size());
    for (const Record& r : batch) sent.insert_record_key(record_key(r));
    bool marked = false;
    for (Record& r : store.records) {
        if (!sent.contains(record_key(r))) continue;
        set_record_status(store, r, RecordStatus::Synced);
        r.syncTime = now_us;
        record_changed(store, r);
        marked = true;
    }
    if (marked) store.records_dirty = true;
}

std::vector<UploadRecord> upload_form(const std::vector<Record>& batch) {
    std::vector<UploadRecord> out;
    out.reserve(batch.size());
    for (const Record& r : batch) out.push_back({r.recordNum, r.chnlNum, r.enteredBib, r.microseconds, r.recordType});
    return out;
}

std::vector<Record> pending_records(const Store& store) {
    std::vector<Record> pending;
    for (const Record& r : store.records)
        if (r.status == RecordStatus::Local) pending.push_back(r);
    return pending;
}

void sort_pending(std::vector<Record>& pending) {
    std::stable_sort(pending.begin(), pending.end(), [](const Record& a, const Record& b) {
        if (a.acquired != b.acquired) return a.acquired > b.acquired;
        return a.recordNum > b.recordNum;
    });
}

std::vector<Record> take_device_batch(const std::vector<Record>& sorted, uint32_t device_num, uint64_t batch) {
    std::vector<Record> out;
    for (const Record& r : sorted) {
        if (out.size() >= batch) break;
        if (r.deviceNum == device_num) out.push_back(r);
    }
    return out;
}

int64_t purge_cutoff_us(const Zone& zone, int64_t now_us) {
    return zone.midnight_us(zone.local_date(now_us)).value_or(0);
}

size_t purge_synced(Store& store, int64_t cutoff_us, int64_t steady_us) {
    // Without a times file to write, a purged time would be on no disk at
    // all, not even as the times file's old copy: nothing is purged.
    if (store.data_dir_lost || store.write_protected[static_cast<size_t>(StoredFile::Records)]) {
        forget_old_keys(store, cutoff_us, steady_us);
        return 0;
    }
    std::vector<RecordKey> removed_keys;
    const size_t removed = store.record_order.erase_if(store.records, [&](const Record& r) {
        if (r.status != RecordStatus::Synced || r.microseconds >= cutoff_us) return false;
        removed_keys.push_back(record_key(r));
        store.purged_unsaved.push_back(r);
        return true;
    });
    if (removed != 0) {
        // Each key once: a time whose key reached the disk before the times
        // file dropped it (a crash between the two) is purged again after the
        // restart. Nothing is rebuilt: the cost is the removed times' and a
        // move of the kept keys at most.
        for (const RecordKey& k : removed_keys) store.record_keys.erase(k);
        store.record_keys.purged().add(std::move(removed_keys));
        invalidate_record_index(store);
        store.records_dirty = true;
        purged_keys_changed(store);
        // The times file keeps them until these keys are on disk.
        store.purged_unsaved_generation = store.purged_generation;
    }
    forget_old_keys(store, cutoff_us, steady_us);
    return removed;
}

int64_t error_code_delay_ms(int64_t code) {
    if (code >= 1 && code <= static_cast<int64_t>(ERROR_CODE_DELAYS_MS.size()))
        return ERROR_CODE_DELAYS_MS[static_cast<size_t>(code - 1)];
    return DEFAULT_ERROR_DELAY_MS;
}

int64_t upload_pass(Engine& engine) {
    {
        std::lock_guard lock(engine.store_mu);
        // A copy whose data folder is gone sends nothing more: the copy that
        // goes on with the folder sends the times from there.
        if (engine.store.data_dir_lost) return PASS_SLEEP_MS;
        purge_synced(engine.store, purge_cutoff_us(*engine.zone, now_us(engine)), engine.clock->steady_us());
    }

    int64_t now = 0;
    uint64_t batch_size = MAX_UPLOAD_BATCH;
    int64_t next_attempt = 0;
    {
        std::lock_guard lock(engine.run_mu);
        now = now_ms(engine);
        batch_size = engine.run.upload_batch;
        next_attempt = engine.run.next_attempt_ms;
    }
    const Config config = get_config(engine);
    if (now < next_attempt) return PASS_SLEEP_MS;
    if (is_empty(config.clubUUID) || is_empty(config.devicePin)) return PASS_SLEEP_MS;

    std::vector<Record> pending;
    {
        std::lock_guard lock(engine.store_mu);
        pending = pending_records(engine.store);
    }
    if (pending.empty()) return PASS_SLEEP_MS;
    sort_pending(pending);
    const uint32_t device_num = pending.front().deviceNum;
    const std::vector<Record> batch = take_device_batch(pending, device_num, batch_size);

    UploadTarget target;
    target.api_url = is_empty(config.apiUrl) ? engine.hosts.default_api_url : *config.apiUrl;
    target.club_uuid = *config.clubUUID;
    target.device_pin = *config.devicePin;
    target.install_id = config.installId ? *config.installId : std::string(APPLICATION_ID);

    UploadResult outcome = engine.upload_agent
                               ? upload_records(*engine.upload_agent, target, device_num, upload_form(batch))
                               : UploadResult(fail_with(UploadError{std::nullopt, "no upload client", true}));
    now = now_ms(engine);

    int64_t pause = PASS_SLEEP_MS;
    if (outcome.ok()) {
        // A reply for a club the operator has since left changes nothing of
        // the new club's times or name.
        {
            std::lock_guard lock(engine.store_mu);
            if (engine.store.config.clubUUID == config.clubUUID) mark_synced(engine.store, batch, now_us(engine));
        }
        {
            std::lock_guard lock(engine.run_mu);
            UploadStatus& status = engine.run.upload_status;
            status.lastOkAt = now;
            status.lastError.reset();
            status.lastErrorAt.reset();
            status.retryAt.reset();
            engine.run.upload_batch = std::min(engine.run.upload_batch * 2, MAX_UPLOAD_BATCH);
            engine.run.retry_delay_ms = 0;
            engine.run.next_attempt_ms = 0;
        }
        log_to(engine.logger, LogLevel::Info, fmt::format("Synced {} times for Talven #{}", batch.size(), device_num));
        const std::optional<std::string>& club_name = outcome.value();
        if (club_name && !club_name->empty()) {
            change_settings(engine, [&](Config& c) {
                if (c.clubUUID == config.clubUUID) c.clubName = *club_name;
            });
        }
        if (batch.size() < pending.size()) pause = BUSY_PASS_SLEEP_MS;
    } else {
        const UploadError& err = outcome.error();
        log_to(engine.logger, LogLevel::Error,
                 fmt::format("Failed to sync {} times for Talven #{}: {}", batch.size(), device_num, err.message));
        std::lock_guard lock(engine.run_mu);
        RunState& run = engine.run;
        run.upload_status.lastError = err.message;
        run.upload_status.lastErrorAt = now;
        int64_t wait = 0;
        if (err.backoff) {
            run.upload_batch = std::max(run.upload_batch / 2, MIN_UPLOAD_BATCH);
            run.retry_delay_ms =
                run.retry_delay_ms <= 0 ? FIRST_RETRY_DELAY_MS : std::min(run.retry_delay_ms * 2, MAX_RETRY_DELAY_MS);
            wait = run.retry_delay_ms;
        } else {
            wait = err.code ? error_code_delay_ms(*err.code) : DEFAULT_ERROR_DELAY_MS;
        }
        run.next_attempt_ms = now + wait;
        run.upload_status.retryAt = now + wait;
    }
    notify_changed(engine);
    return pause;
}

void upload_worker(std::weak_ptr<Engine> engine) {
    run_worker(std::move(engine), Worker{"upload", "Upload pass failed", 0, PASS_SLEEP_MS, upload_pass,
                                         EngineWorker::Upload});
}

}  // namespace talven

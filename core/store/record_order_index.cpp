/*
 * Answers counts and ordered queries from sets that change one record at a time. Each record has a
 * sequence number held in seqs_ and in its set keys; queries walk a set from its front and turn
 * each number back into a list position. add and remove build the same keys from the record's own
 * fields, so the device number, record number and times of an indexed record must not change in
 * between.
 */
#include "store/record_order_index.h"

#include <algorithm>

namespace talven {

uint64_t& StatusCounts::of(RecordStatus status) {
    switch (status) {
        case RecordStatus::Synced: return synced;
        case RecordStatus::Skipped: return skipped;
        // Local shares the return below with a value outside the three names, so a reference comes
        // back in each case.
        case RecordStatus::Local: break;
    }
    return local;
}

void RecordOrderIndex::rebuild(const std::vector<Record>& records) {
    seqs_.clear();
    seqs_.reserve(records.size());
    next_seq_ = 0;
    totals_ = {};
    recent_.clear();
    timers_.clear();
    for (const Record& r : records) {
        seqs_.push_back(next_seq_);
        add(r, next_seq_++);
    }
}

void RecordOrderIndex::sync(const std::vector<Record>& records) {
    // Only the lengths are compared, so a list replaced by another of equal length needs an
    // explicit rebuild.
    if (!covers(records)) rebuild(records);
}

void RecordOrderIndex::appended(const std::vector<Record>& records) {
    // The last record can be added alone only if all before it are covered, such as 4 numbers for
    // 5 records.
    if (records.empty() || seqs_.size() + 1 != records.size()) {
        rebuild(records);
        return;
    }
    // The number comes from the counter, not the size: after 1 is removed from 0, 1, 2 the next is
    // 3, while the size, 2, is still in use.
    seqs_.push_back(next_seq_);
    add(records.back(), next_seq_++);
}

void RecordOrderIndex::set_status(Record& record, RecordStatus status) {
    if (record.status == status) return;
    // Statuses change in place; only the counts follow them.
    --totals_.of(record.status);
    ++totals_.of(status);
    auto it = timers_.find(record.deviceNum);
    if (it != timers_.end()) {
        --it->second.counts.of(record.status);
        ++it->second.counts.of(status);
    }
    // Written last, because the counts above are taken from the old status.
    record.status = status;
}

StatusCounts RecordOrderIndex::counts(uint32_t device_num) const {
    auto it = timers_.find(device_num);
    return it == timers_.end() ? StatusCounts{} : it->second.counts;
}

size_t RecordOrderIndex::record_count(uint32_t device_num) const {
    auto it = timers_.find(device_num);
    return it == timers_.end() ? 0 : it->second.by_time.size();
}

std::vector<size_t> RecordOrderIndex::recent(size_t limit) const {
    std::vector<size_t> out;
    out.reserve(std::min(limit, recent_.size()));
    for (auto it = recent_.begin(); it != recent_.end() && out.size() < limit; ++it)
        out.push_back(position_of(it->seq));
    return out;
}

std::optional<size_t> RecordOrderIndex::latest(uint32_t device_num) const {
    auto it = timers_.find(device_num);
    if (it == timers_.end() || it->second.recent.empty()) return std::nullopt;
    return position_of(it->second.recent.begin()->seq);
}

std::vector<size_t> RecordOrderIndex::by_device_time(uint32_t device_num, size_t limit) const {
    std::vector<size_t> out;
    auto timer = timers_.find(device_num);
    if (timer == timers_.end()) return out;
    const auto& keys = timer->second.by_time;
    out.reserve(std::min(limit, keys.size()));
    for (auto it = keys.begin(); it != keys.end() && out.size() < limit; ++it) out.push_back(position_of(it->seq));
    return out;
}

// The sequence number keeps keys distinct: two records with equal times and record number,
// numbered 3 and 4, both stay, 3 first.
void RecordOrderIndex::add(const Record& r, uint64_t seq) {
    ++totals_.of(r.status);
    const RecentKey recent{r.acquired, r.recordNum, seq};
    // New times are usually the newest: the hint makes that insert cheap.
    recent_.insert(recent_.begin(), recent);
    Timer& timer = timers_[r.deviceNum];
    ++timer.counts.of(r.status);
    timer.recent.insert(timer.recent.begin(), recent);
    timer.by_time.insert(timer.by_time.begin(), TimeKey{r.microseconds, seq});
}

void RecordOrderIndex::remove(const Record& r, uint64_t seq) {
    --totals_.of(r.status);
    const RecentKey recent{r.acquired, r.recordNum, seq};
    recent_.erase(recent);
    auto it = timers_.find(r.deviceNum);
    if (it == timers_.end()) return;
    Timer& timer = it->second;
    --timer.counts.of(r.status);
    timer.recent.erase(recent);
    timer.by_time.erase(TimeKey{r.microseconds, seq});
    // An emptied timer is dropped, so it answers like an unknown one; the reference timer is dead
    // after this.
    if (timer.by_time.empty()) timers_.erase(it);
}

size_t RecordOrderIndex::position_of(uint64_t seq) const {
    // With 0, 2, 3 left in seqs_, number 3 gives position 2. The number must be present, or the
    // next greater one's position comes back.
    return static_cast<size_t>(std::lower_bound(seqs_.begin(), seqs_.end(), seq) - seqs_.begin());
}

}  // namespace talven

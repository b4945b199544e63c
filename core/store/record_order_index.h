// What the snapshot reads of the stored times, kept up to date as times are
// added, change status and are removed, so that no snapshot has to count or
// sort the whole record list: the counts by status (per timer and in total),
// the times in recent order, each timer's times in recent order (its first
// is the timer's latest) and each timer's times in device-time order.
//
// Orders, with the ties a stable sort over store order gives:
//   recent       `acquired` descending, then `recordNum` descending, then store order;
//   device time  `microseconds` descending, then store order.
// Store order is a sequence number per position of the record list, rising
// along it: an append takes the next number and a removal keeps the others'
// numbers, so a record's position is found again by binary search.
//
// The index follows one record list (Store::records). add_record calls
// appended(); a status changes only through set_status() (set_record_status
// in store.h for callers holding a Store); removals go through erase_if(); a
// list replaced whole (a load) is followed by rebuild(). A list whose length
// no longer matches is rebuilt by sync() before it is read.
//
// Threads: none of its own; the caller holds the lock of the record list
// (the store lock) for every call, reads included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "store/types.h"

namespace talven {

struct StatusCounts {
    uint64_t local = 0;
    uint64_t synced = 0;
    uint64_t skipped = 0;

    uint64_t& of(RecordStatus status);
    bool operator==(const StatusCounts&) const = default;
};

class RecordOrderIndex {
public:
    // Indexes `records` from scratch, in store order.
    void rebuild(const std::vector<Record>& records);
    // Rebuilds when the index no longer covers `records` (they were changed
    // past it). Cheap when it does.
    void sync(const std::vector<Record>& records);
    bool covers(const std::vector<Record>& records) const { return seqs_.size() == records.size(); }

    // records.back() has just been appended.
    void appended(const std::vector<Record>& records);
    // Sets the status of `record`, an element of the indexed list.
    void set_status(Record& record, RecordStatus status);
    // Removes the records for which `remove` is true, keeping the order of
    // the others; returns how many went.
    template <class Pred>
    size_t erase_if(std::vector<Record>& records, Pred remove);

    const StatusCounts& totals() const { return totals_; }
    // Zeros for a timer without records.
    StatusCounts counts(uint32_t device_num) const;
    size_t record_count(uint32_t device_num) const;

    // Positions in the record list, in the orders above.
    std::vector<size_t> recent(size_t limit) const;
    std::optional<size_t> latest(uint32_t device_num) const;
    std::vector<size_t> by_device_time(uint32_t device_num, size_t limit) const;

private:
    struct RecentKey {
        int64_t acquired;
        uint32_t record_num;
        uint64_t seq;
    };
    struct RecentOrder {
        bool operator()(const RecentKey& a, const RecentKey& b) const {
            if (a.acquired != b.acquired) return a.acquired > b.acquired;
            if (a.record_num != b.record_num) return a.record_num > b.record_num;
            return a.seq < b.seq;
        }
    };
    struct TimeKey {
        int64_t microseconds;
        uint64_t seq;
    };
    struct TimeOrder {
        bool operator()(const TimeKey& a, const TimeKey& b) const {
            if (a.microseconds != b.microseconds) return a.microseconds > b.microseconds;
            return a.seq < b.seq;
        }
    };
    struct Timer {
        StatusCounts counts;
        std::set<RecentKey, RecentOrder> recent;
        std::set<TimeKey, TimeOrder> by_time;
    };

    void add(const Record& record, uint64_t seq);
    void remove(const Record& record, uint64_t seq);
    size_t position_of(uint64_t seq) const;

    std::vector<uint64_t> seqs_;  // parallel to the record list, rising
    uint64_t next_seq_ = 0;
    StatusCounts totals_;
    std::set<RecentKey, RecentOrder> recent_;
    std::unordered_map<uint32_t, Timer> timers_;
};

template <class Pred>
size_t RecordOrderIndex::erase_if(std::vector<Record>& records, Pred remove_it) {
    if (!covers(records)) {
        const size_t before = records.size();
        std::erase_if(records, remove_it);
        rebuild(records);
        return before - records.size();
    }
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (remove_it(static_cast<const Record&>(records[i]))) {
            remove(records[i], seqs_[i]);
            continue;
        }
        if (kept != i) {
            records[kept] = std::move(records[i]);
            seqs_[kept] = seqs_[i];
        }
        ++kept;
    }
    const size_t removed = records.size() - kept;
    records.resize(kept);
    seqs_.resize(kept);
    return removed;
}

}  // namespace talven

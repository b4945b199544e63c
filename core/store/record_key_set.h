// The set of stored times' identities, hashed with keyed SipHash-1-3 (two
// random 64-bit keys drawn per set), so a crafted bib cannot degrade lookups;
// beside it the keys of purged times, kept compactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/types.h"

namespace talven {

struct RecordKeyHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const RecordKey& key) const;
};

uint64_t hash_record_key(uint64_t k0, uint64_t k1, const RecordKey& key);

// The keys of purged times. There may be a million of them, so a key takes
// 16 bytes and its bib's bytes (no node, no string of its own), and they are
// kept in order of their instant: a copy is found by binary search, the
// oldest are dropped from the front, and a purge's keys, mostly newer than
// all others, are added at the back.
class PurgedKeySet {
public:
    bool contains(const RecordKey& key) const;
    size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Adds the keys not yet present (each once); returns how many.
    size_t add(std::vector<RecordKey> keys);
    // Drops the keys whose instant lies before `us`; returns how many.
    size_t forget_before(int64_t us);
    std::optional<int64_t> oldest_us() const;
    std::optional<int64_t> newest_us() const;
    // All keys in order (instant, timer, bib).
    std::vector<RecordKey> keys() const;
    // Calls f(deviceNum, microseconds, bib) for each key in order.
    template <class F>
    void for_each(F&& f) const {
        for (const Entry& e : entries_) f(e.device, e.us, bib_at(e.bib));
    }
    void clear();
    // Bytes held, slack included.
    size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry) + pool_.capacity(); }

private:
    struct Entry {
        int64_t us;
        uint32_t device;
        uint32_t bib;  // offset into pool_ of its length-prefixed bytes
    };
    std::string_view bib_at(uint32_t offset) const;
    uint32_t append_bib(std::string_view bib);
    int compare(const Entry& e, const RecordKey& k) const;
    void compact_pool();

    std::vector<Entry> entries_;
    std::string pool_;
    size_t pool_dead_ = 0;  // bytes of dropped keys' bibs
};

// The stored times' keys and the purged ones: a time with either is known.
class RecordKeySet {
public:
    RecordKeySet();  // draws its keys at random
    explicit RecordKeySet(size_t expected);

    // Returns whether the key was already present; inserts it among the
    // stored ones when not.
    bool insert_record_key(RecordKey key);
    bool contains(const RecordKey& key) const { return set_.count(key) != 0 || purged_.contains(key); }
    // Removes a stored time's key (a purged one stays).
    bool erase(const RecordKey& key) { return set_.erase(key) != 0; }
    size_t size() const { return set_.size() + purged_.size(); }
    void clear() {
        set_.clear();
        purged_.clear();
    }
    void reserve(size_t n) { set_.reserve(n); }
    PurgedKeySet& purged() { return purged_; }
    const PurgedKeySet& purged() const { return purged_; }

private:
    std::unordered_set<RecordKey, RecordKeyHash> set_;
    PurgedKeySet purged_;
};

}  // namespace talven

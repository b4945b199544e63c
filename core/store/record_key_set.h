// The set of stored times' identities, hashed with keyed SipHash-1-3 (two
// random 64-bit keys drawn per set), so a crafted bib cannot degrade lookups.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "store/types.h"

namespace talven {

struct RecordKeyHash {
    uint64_t k0 = 0, k1 = 0;
    size_t operator()(const RecordKey& key) const;
};

uint64_t hash_record_key(uint64_t k0, uint64_t k1, const RecordKey& key);

class RecordKeySet {
public:
    RecordKeySet();  // draws its keys at random
    explicit RecordKeySet(size_t expected);

    // Returns whether the key was already present; inserts it when not.
    bool insert_record_key(RecordKey key);
    bool contains(const RecordKey& key) const { return set_.count(key) != 0; }
    bool erase(const RecordKey& key) { return set_.erase(key) != 0; }
    size_t size() const { return set_.size(); }
    void clear() { set_.clear(); }
    void reserve(size_t n) { set_.reserve(n); }

private:
    std::unordered_set<RecordKey, RecordKeyHash> set_;
};

}  // namespace talven

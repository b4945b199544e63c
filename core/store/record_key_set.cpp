/*
 * Keeps the identities of stored and purged times and tells whether a key is already known. Stored
 * keys sit in a hash set under a keyed hash; purged ones sit in a sorted vector of small entries
 * whose bibs lie, length first, in one shared byte pool. Entries refer to the pool by offset, so
 * whatever moves pool bytes has to rewrite the offsets too. Dropping old entries leaves their bibs
 * behind as dead bytes, which are counted until the pool is compacted or cleared.
 */
#include "store/record_key_set.h"

#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace talven {
namespace {

// `b` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    }
};

// SipHash-1-3 over a byte stream fed in pieces.
class SipHasher {
public:
    SipHasher(uint64_t k0, uint64_t k1)
        : s_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL} {}

    // Gathers bytes into `tail_`, lowest byte first, and compresses each full eight. How the input
    // is cut into pieces makes no difference: 12 bytes and then 3 hash like 15 at once.
    void write(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        total_ += n;
        while (n > 0) {
            tail_ |= uint64_t(*p++) << (8 * ntail_);
            --n;
            if (++ntail_ == 8) {
                compress(tail_);
                tail_ = 0;
                ntail_ = 0;
            }
        }
    }

    // At most seven bytes wait in `tail_`, so the top byte is free for the total length modulo
    // 256. After 15 bytes, one word is already compressed, seven bytes remain and the top byte
    // holds 15. Call it once, as the last step: it changes the state and does not reset it.
    uint64_t finish() {
        uint64_t b = (uint64_t(total_ & 0xff) << 56) | tail_;
        compress(b);
        s_.v2 ^= 0xff;
        s_.round(); s_.round(); s_.round();
        return s_.v0 ^ s_.v1 ^ s_.v2 ^ s_.v3;
    }

private:
    void compress(uint64_t m) {
        s_.v3 ^= m;
        s_.round();
        s_.v0 ^= m;
    }
    SipState s_;
    uint64_t tail_ = 0;
    unsigned ntail_ = 0;
    uint64_t total_ = 0;
};

uint64_t random_u64() {
    // A static local, so that sodium_init runs once, ahead of the first draw.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
}

}  // namespace

uint64_t hash_record_key(uint64_t k0, uint64_t k1, const RecordKey& key) {
    SipHasher h(k0, k1);
    // The fields are copied one by one into 12 bytes, which keeps struct padding out of the hash.
    // With this part of fixed size, the bib needs no separator before it.
    unsigned char buf[12];
    std::memcpy(buf, &key.deviceNum, 4);
    std::memcpy(buf + 4, &key.microseconds, 8);
    h.write(buf, sizeof buf);
    h.write(key.enteredBib.data(), key.enteredBib.size());
    return h.finish();
}

size_t RecordKeyHash::operator()(const RecordKey& key) const {
    return static_cast<size_t>(hash_record_key(k0, k1, key));
}

RecordKeySet::RecordKeySet() : set_(16, RecordKeyHash{random_u64(), random_u64()}) {}

RecordKeySet::RecordKeySet(size_t expected)
    : set_(expected < 16 ? 16 : expected, RecordKeyHash{random_u64(), random_u64()}) {}

bool RecordKeySet::insert_record_key(RecordKey key) {
    // A purged key counts as present and is not put among the stored ones, so a purged time that
    // arrives again is reported as known.
    if (purged_.contains(key)) return true;
    return !set_.insert(std::move(key)).second;
}

// The view points into `pool_` and is good only until the pool next changes. Each length byte
// carries seven bits, lowest first, and a set top bit means that another follows: 0xAC 0x02 reads
// as 44 + (2 << 7) = 300.
std::string_view PurgedKeySet::bib_at(uint32_t offset) const {
    // A LEB128 length, then the bytes.
    size_t at = offset, len = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(pool_[at++]);
        len |= size_t(byte & 0x7f) << shift;
        if (!(byte & 0x80)) break;
    }
    return std::string_view(pool_).substr(at, len);
}

uint32_t PurgedKeySet::append_bib(std::string_view bib) {
    // Offsets have 32 bits, so the pool must stay below that limit. The 10 covers the longest
    // length prefix, as a 64-bit size splits into at most ten groups of seven bits.
    if (pool_.size() + bib.size() + 10 > UINT32_MAX) {
        compact_pool();
        if (pool_.size() + bib.size() + 10 > UINT32_MAX) throw std::length_error("too many purged keys");
    }
    const auto offset = static_cast<uint32_t>(pool_.size());
    size_t len = bib.size();
    // The loop runs at least once, so an empty bib still gets its one length byte, 0.
    do {
        unsigned char byte = len & 0x7f;
        len >>= 7;
        if (len) byte |= 0x80;
        pool_.push_back(static_cast<char>(byte));
    } while (len);
    pool_.append(bib);
    return offset;
}

// Must order keys just as `less` in add does (instant, device, bib), because add sorts with one
// and merges with the other.
int PurgedKeySet::compare(const Entry& e, const RecordKey& k) const {
    if (e.us != k.microseconds) return e.us < k.microseconds ? -1 : 1;
    if (e.device != k.deviceNum) return e.device < k.deviceNum ? -1 : 1;
    const int c = bib_at(e.bib).compare(k.enteredBib);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

bool PurgedKeySet::contains(const RecordKey& key) const {
    // The search goes by instant alone and lands on the first entry of that instant; the loop then
    // tries each entry sharing it, whatever its device or bib.
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key.microseconds,
                               [](const Entry& e, int64_t us) { return e.us < us; });
    for (; it != entries_.end() && it->us == key.microseconds; ++it)
        if (compare(*it, key) == 0) return true;
    return false;
}

size_t PurgedKeySet::add(std::vector<RecordKey> keys) {
    const auto less = [](const RecordKey& a, const RecordKey& b) {
        if (a.microseconds != b.microseconds) return a.microseconds < b.microseconds;
        if (a.deviceNum != b.deviceNum) return a.deviceNum < b.deviceNum;
        return a.enteredBib < b.enteredBib;
    };
    // Keys read back from the file come in order already.
    if (!std::is_sorted(keys.begin(), keys.end(), less)) std::sort(keys.begin(), keys.end(), less);
    // Sorting has put equal keys side by side, which std::unique needs to remove them all.
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    if (keys.empty()) return 0;

    const size_t before = entries_.size();
    // Strictly less: if the first new key equals the last one kept, the merge below has to run to
    // leave out the duplicate.
    if (entries_.empty() || compare(entries_.back(), keys.front()) < 0) {
        // The usual purge: all newer than what is kept.
        entries_.reserve(before + keys.size());
        for (const RecordKey& k : keys) entries_.push_back({k.microseconds, k.deviceNum, append_bib(k.enteredBib)});
        return keys.size();
    }
    std::vector<Entry> merged;
    merged.reserve(before + keys.size());
    size_t i = 0;
    for (const RecordKey& k : keys) {
        while (i < before && compare(entries_[i], k) < 0) merged.push_back(entries_[i++]);
        if (i < before && compare(entries_[i], k) == 0) continue;  // kept already
        merged.push_back({k.microseconds, k.deviceNum, append_bib(k.enteredBib)});
    }
    merged.insert(merged.end(), entries_.begin() + static_cast<std::ptrdiff_t>(i), entries_.end());
    entries_ = std::move(merged);
    return entries_.size() - before;
}

// A key exactly at `us` stays. The vector is sorted by instant, so the ones to drop form its
// front.
size_t PurgedKeySet::forget_before(int64_t us) {
    auto end = std::lower_bound(entries_.begin(), entries_.end(), us,
                                [](const Entry& e, int64_t t) { return e.us < t; });
    const auto n = static_cast<size_t>(end - entries_.begin());
    if (n == 0) return 0;
    for (auto it = entries_.begin(); it != end; ++it) {
        const std::string_view bib = bib_at(it->bib);
        // Counts from the entry's offset to the end of its bib, thus with the length prefix: "12"
        // adds 3 bytes. This has to happen before the erase, which takes the offsets away.
        pool_dead_ += static_cast<size_t>(bib.data() + bib.size() - (pool_.data() + it->bib));
    }
    entries_.erase(entries_.begin(), end);
    // Gives memory back only when the slack is large: with 100 entries left, a capacity of 265
    // shrinks and 264 does not.
    if (entries_.capacity() > 2 * entries_.size() + 64) entries_.shrink_to_fit();
    if (entries_.empty()) {
        clear();
    } else if (pool_dead_ > pool_.size() / 2) {
        // Waiting until more than half the pool is dead saves copying it on each small drop: of
        // 100 bytes, 51 must be dead.
        compact_pool();
    }
    return n;
}

// Copies the live bibs, prefixes included, into a new pool in entry order and points each entry at
// its new place. The old offset is read before it is overwritten, and the old pool stays whole
// until the loop is done.
void PurgedKeySet::compact_pool() {
    std::string fresh;
    fresh.reserve(pool_.size() - pool_dead_);
    for (Entry& e : entries_) {
        const std::string_view bib = bib_at(e.bib);
        const size_t start = e.bib;
        const auto len = static_cast<size_t>(bib.data() + bib.size() - (pool_.data() + start));
        e.bib = static_cast<uint32_t>(fresh.size());
        fresh.append(pool_, start, len);
    }
    pool_ = std::move(fresh);
    pool_.shrink_to_fit();  // a short pool is copied into the old buffer
    pool_dead_ = 0;
}

std::optional<int64_t> PurgedKeySet::oldest_us() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.front().us;
}

std::optional<int64_t> PurgedKeySet::newest_us() const {
    if (entries_.empty()) return std::nullopt;
    return entries_.back().us;
}

std::vector<RecordKey> PurgedKeySet::keys() const {
    std::vector<RecordKey> out;
    out.reserve(entries_.size());
    // The bib is copied into a string of its own, so the result outlives later changes to the
    // pool.
    for_each([&](uint32_t device, int64_t us, std::string_view bib) { out.push_back({device, us, std::string(bib)}); });
    return out;
}

void PurgedKeySet::clear() {
    entries_.clear();
    // clear() alone keeps the capacity, which memory_bytes would go on counting.
    entries_.shrink_to_fit();
    pool_.clear();
    pool_.shrink_to_fit();
    pool_dead_ = 0;
}

}  // namespace talven

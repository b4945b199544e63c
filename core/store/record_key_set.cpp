#include "store/record_key_set.h"

#include <sodium.h>

#include <cstring>

namespace talven {
namespace {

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
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return v;
}

}  // namespace

uint64_t hash_record_key(uint64_t k0, uint64_t k1, const RecordKey& key) {
    SipHasher h(k0, k1);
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

bool RecordKeySet::insert_record_key(RecordKey key) { return !set_.insert(std::move(key)).second; }

}  // namespace talven

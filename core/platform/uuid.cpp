#include "platform/uuid.h"

#include <cstdint>

#include <sodium.h>

namespace talven {

std::string make_uuid_v4() {
    // Idempotent and thread-safe. Its result does not matter here: the
    // random source works without it on Linux.
    [[maybe_unused]] int initialised = sodium_init();
    uint8_t b[16];
    randombytes_buf(b, sizeof b);
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);

    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(HEX[b[i] >> 4]);
        out.push_back(HEX[b[i] & 0x0F]);
    }
    return out;
}

}  // namespace talven

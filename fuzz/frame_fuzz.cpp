// Any byte string is a Frame or one of the two FrameErrors; a clean payload
// survives build_frame and parse_frame unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "radio/protocol.h"

using namespace talven;

// Checks two things on the same bytes: any input must give a frame or one of two known errors, and
// a suitable payload must survive framing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto r = parse_frame(data, size);
    if (r.ok()) {
        // Even a frame with nothing in it must yield one field, so callers may rely on a first
        // field.
        if (r->fields.empty()) std::abort();
    } else {
        const std::string text = r.error().text();
        const bool known = (r.error().kind == FrameErrorKind::NoFrame && text.starts_with("no CRC frame in ")) ||
                           (r.error().kind == FrameErrorKind::CrcMismatch && text.starts_with("CRC mismatch (received ") &&
                            r.error().calculated.size() == 4);
        if (!known) std::abort();
    }

    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    // The round trip is claimed only for non-empty ASCII without braces; other payloads skip it.
    bool clean = !payload.empty();
    for (unsigned char c : payload) clean = clean && c < 0x80 && c != '{' && c != '}';
    if (clean) {
        const auto back = parse_frame(build_frame(payload));
        if (!back.ok()) std::abort();
        std::string joined;
        // Fields come back split at tabs, so joining them with tabs must rebuild the payload
        // exactly.
        for (size_t i = 0; i < back->fields.size(); ++i) joined += (i ? "\t" : "") + back->fields[i];
        if (joined != payload) std::abort();
    }
    return 0;
}

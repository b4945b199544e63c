// The login server's request reader: any bytes received so far are an
// incomplete, too large, malformed or complete head; a complete one yields
// the target of its first line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/login_server.h"

using namespace talven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    const RequestHead head = read_request_head(received);
    const bool ended = received.find("\r\n\r\n") != std::string_view::npos ||
                       received.find("\n\n") != std::string_view::npos;
    switch (head.state) {
        case RequestHead::State::Complete: {
            if (!ended || head.target.empty()) std::abort();
            if (head.target.find_first_of(" \n") != std::string::npos) std::abort();
            // The target stands in the first line, between its two blanks.
            const std::string_view line = received.substr(0, received.find('\n'));
            const size_t at = line.find(' ');
            if (at == std::string_view::npos || line.substr(at + 1, head.target.size()) != head.target) std::abort();
            break;
        }
        case RequestHead::State::Malformed:
            if (!ended || !head.target.empty()) std::abort();
            break;
        case RequestHead::State::TooLarge:
            if (ended || size < LOGIN_HEAD_LIMIT) std::abort();
            break;
        case RequestHead::State::Incomplete:
            if (ended || size >= LOGIN_HEAD_LIMIT) std::abort();
            break;
    }
    return 0;
}

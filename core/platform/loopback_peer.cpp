#include "platform/loopback_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace talven {

namespace {

// The table's form of an address: the words of the address in host order,
// each as 8 hex digits, then the port.
std::string table_address(const sockaddr_storage& addr) {
    if (addr.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
        uint32_t word = 0;
        std::memcpy(&word, &in.sin_addr, sizeof word);
        return fmt::format("{:08X}:{:04X}", word, ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    std::string out;
    for (int i = 0; i < 4; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, reinterpret_cast<const unsigned char*>(&in6.sin6_addr) + 4 * i, sizeof word);
        out += fmt::format("{:08X}", word);
    }
    return out + fmt::format(":{:04X}", ntohs(in6.sin6_port));
}

std::string read_table(const char* path) {
    std::string text;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

std::string_view next_field(std::string_view& line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = line.find(' ');
    std::string_view field = line.substr(0, end);
    line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    return field;
}

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::string_view table, std::string_view local, std::string_view remote) {
    while (!table.empty()) {
        const size_t eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::string_view fields[8];
        for (auto& f : fields) f = next_field(line);
        if (fields[1] != local || fields[2] != remote) continue;
        const std::string uid(fields[7]);
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
    }
    return std::nullopt;
}

std::optional<uid_t> loopback_peer_uid(int fd) {
    sockaddr_storage ours{}, theirs{};
    socklen_t len = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return std::nullopt;
    len = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return std::nullopt;
    if (ours.ss_family != theirs.ss_family) return std::nullopt;
    if (ours.ss_family != AF_INET && ours.ss_family != AF_INET6) return std::nullopt;
    // The peer's row: its local address is our remote one, and the other way round.
    const std::string table = read_table(ours.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    return socket_owner_in_table(table, table_address(theirs), table_address(ours));
}

}  // namespace talven

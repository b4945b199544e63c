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
#include <vector>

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

// Nothing when the table cannot be opened (no /proc, or no IPv6 in the
// kernel).
std::optional<std::string> read_table(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

// The IPv4 address and port as an IPv6 socket sees them (::ffff:a.b.c.d).
sockaddr_storage mapped(const sockaddr_storage& v4) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(v4);
    sockaddr_storage out{};
    auto& in6 = reinterpret_cast<sockaddr_in6&>(out);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = in.sin_port;
    auto* bytes = reinterpret_cast<unsigned char*>(&in6.sin6_addr);
    bytes[10] = 0xFF;
    bytes[11] = 0xFF;
    std::memcpy(bytes + 12, &in.sin_addr, 4);
    return out;
}

// The IPv4 address inside an IPv4-mapped IPv6 one; nothing for any other.
std::optional<sockaddr_storage> unmapped(const sockaddr_storage& v6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(v6);
    if (!IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) return std::nullopt;
    sockaddr_storage out{};
    auto& in = reinterpret_cast<sockaddr_in&>(out);
    in.sin_family = AF_INET;
    in.sin_port = in6.sin6_port;
    std::memcpy(&in.sin_addr, reinterpret_cast<const unsigned char*>(&in6.sin6_addr) + 12, 4);
    return out;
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

std::optional<PeerOwner> socket_owner_in_table(std::string_view table, std::string_view local,
                                               std::string_view remote) {
    std::optional<PeerOwner> found;
    while (!table.empty()) {
        const size_t eol = table.find('\n');
        std::string_view line = table.substr(0, eol);
        table = eol == std::string_view::npos ? std::string_view() : table.substr(eol + 1);
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
        std::string_view fields[10];
        for (auto& f : fields) f = next_field(line);
        if (fields[1] != local || fields[2] != remote) continue;
        const std::string uid(fields[7]);
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos) continue;
        // A socket whose process let go of it keeps its row for a while
        // with no inode (and uid 0 on many kernels): that names nobody.
        if (fields[9].empty() || fields[9] == "0") {
            found = PeerOwner{PeerOwner::Kind::Ownerless, 0};
            continue;
        }
        return PeerOwner{PeerOwner::Kind::User, static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10))};
    }
    return found;
}

PeerOwner loopback_peer_owner(int fd, std::string_view net_dir) {
    sockaddr_storage ours{}, theirs{};
    socklen_t len = sizeof ours;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len) != 0) return {};
    len = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &len) != 0) return {};
    if (ours.ss_family != theirs.ss_family) return {};
    if (ours.ss_family != AF_INET && ours.ss_family != AF_INET6) return {};

    // The peer's row: its local address is our remote one, and the other
    // way round; an IPv4 connection is looked up in both tables.
    struct Lookup {
        const char* table;
        std::string local, remote;
    };
    std::vector<Lookup> lookups;
    if (ours.ss_family == AF_INET) {
        lookups.push_back({"tcp", table_address(theirs), table_address(ours)});
        lookups.push_back({"tcp6", table_address(mapped(theirs)), table_address(mapped(ours))});
    } else {
        lookups.push_back({"tcp6", table_address(theirs), table_address(ours)});
        if (const auto t = unmapped(theirs), o = unmapped(ours); t && o)
            lookups.push_back({"tcp", table_address(*t), table_address(*o)});
    }
    bool read_any = false;
    for (const Lookup& l : lookups) {
        const auto table = read_table(fmt::format("{}/{}", net_dir, l.table));
        if (!table) continue;
        read_any = true;
        const auto owner = socket_owner_in_table(*table, l.local, l.remote);
        if (owner && owner->kind == PeerOwner::Kind::User) return *owner;
    }
    if (!read_any) return {};
    return PeerOwner{PeerOwner::Kind::Ownerless, 0};
}

}  // namespace talven

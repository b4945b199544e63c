// Who is at the other end of a loopback TCP connection. Every local user can
// connect to a port on 127.0.0.1 or [::1]; the kernel's socket tables
// (/proc/net/tcp and tcp6, of this process's network namespace, which is the
// only one whose loopback reaches our port) name the owner of the client's
// socket, which its process cannot choose.
//
// Threads: any; no shared state.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

namespace talven {

struct PeerOwner {
    enum class Kind {
        User,       // the socket is listed with its owner, `uid`
        Ownerless,  // not listed, or listed as an orphan (its process closed it)
        Unknown,    // no socket table could be read
    };
    Kind kind = Kind::Unknown;
    uid_t uid = 0;  // for User

    bool operator==(const PeerOwner&) const = default;
};

// The owner of the peer socket of the accepted connection `fd`. A client
// may sit in either table whatever family our side has: one on an IPv6
// socket that connects to 127.0.0.1 is listed in tcp6 under its IPv4-mapped
// address (::ffff:127.0.0.1). `net_dir` holds the tables ("tcp", "tcp6").
PeerOwner loopback_peer_owner(int fd, std::string_view net_dir = "/proc/net");

// The owner in one socket table's text of the socket whose local address is
// `local` and remote address `remote`, both as the table writes them
// ("0100007F:1F90"): User with the row's uid, or Ownerless when the only
// matching rows have no inode (an orphan or a TIME_WAIT entry, listed with
// uid 0); nothing when no row matches.
std::optional<PeerOwner> socket_owner_in_table(std::string_view table, std::string_view local,
                                               std::string_view remote);

}  // namespace talven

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

// The user owning the peer socket of the accepted connection `fd`; nothing
// when the connection is not a loopback TCP one or its peer is not listed
// (it has already gone).
std::optional<uid_t> loopback_peer_uid(int fd);

// The owner in one socket table's text of the socket whose local address is
// `local` and remote address `remote`, both as the table writes them
// ("0100007F:1F90"); nothing when no row matches.
std::optional<uid_t> socket_owner_in_table(std::string_view table, std::string_view local, std::string_view remote);

}  // namespace talven

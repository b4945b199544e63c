// The privileged half of installing a Debian package update: what the
// package's update helper does as root once pkexec has started it with
// the package's path and the update's version as its two arguments.
//
// The caller is the user pkexec names in PKEXEC_UID; a run without it is
// refused, and so is a version that is not newer than the installed
// package's (in dpkg's order of versions), before anything is copied. The package and its signature (the file beside it,
// "{package}.minisig") are opened with that user's rights only, through no
// link, and must be regular files of that user's: root's rights never
// reach a file the caller could not read.
//
// Between the program's own check and this one, any process of the same
// user could swap the package, so nothing the user side checked is
// trusted: the package is copied into a fresh folder that only root can
// read (the copy too, until it has passed), and that copy is checked again — its minisign signature against
// the built-in key and the signed version, then its package name and
// version through `dpkg-deb --field` — and only then installed with
// `apt-get install --yes`, non-interactively. Every program is run by its
// path with each argument its own argv entry and a fixed environment (the
// system's PATH, the C locale); no shell parses a path. The copy is
// removed afterwards, whatever happened.
//
// A failure is one line on the standard error stream (the program shows
// it; a control character in it, from a version or a path, is shown as an
// escape such as "\n") and exit code 1; a wrong call exits with 2. The work
// folder under /var/lib is 0755 whatever umask the caller passed on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace talven {

struct RootInstallSetup {
    std::filesystem::path work_root;  // made if missing; must be the running user's and not writable by others
    std::string public_key;           // Base64 of a minisign public-key file
    std::string package_name;
    std::string dpkg_deb = "/usr/bin/dpkg-deb";
    std::string dpkg_query = "/usr/bin/dpkg-query";
    std::string apt_get = "/usr/bin/apt-get";
    uint64_t size_limit = uint64_t{256} << 20;
    bool require_root = true;
};

int run_root_install(const RootInstallSetup& setup, int argc, char** argv);

}  // namespace talven

// A downloaded update package on disk: one file in a fresh folder private
// to this user (mode 0700), written while the download streams in and read
// from there for the checks and the install. The folder goes when the last
// holder lets the package go, so a dropped or replaced update leaves
// nothing behind. While it lives the process holds a shared flock(2) on the
// folder, so another running copy's clean-up at its start leaves it alone
// (the kernel lets the lock go however the process ends, and at the exec of
// an installed update).
//
// Threads: written by the one download that made it; afterwards shared
// read-only by any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talven {

class UpdatePackage {
public:
    // A new folder "{app}-{version}-updater-{random}" in `base` holding the
    // empty file "{app}-{version}-package".
    static Result<std::shared_ptr<UpdatePackage>> create(const std::filesystem::path& base, std::string_view app,
                                                         std::string_view version);
    ~UpdatePackage();
    UpdatePackage(const UpdatePackage&) = delete;
    UpdatePackage& operator=(const UpdatePackage&) = delete;

    // While downloading: adds bytes at the end; then done() closes it.
    Result<void> append(std::string_view bytes);
    Result<void> done();

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& folder() const { return folder_; }
    uint64_t size() const { return size_; }

    // A descriptor for reading (the caller closes it).
    Result<int> open_for_reading() const;
    // Up to `n` bytes from the start.
    Result<std::string> first_bytes(size_t n) const;
    // The whole file, when it is at most `limit` bytes.
    Result<std::string> read_all(size_t limit) const;

private:
    UpdatePackage() = default;
    std::filesystem::path folder_;
    std::filesystem::path path_;
    int fd_ = -1;  // open for writing until done()
    int hold_fd_ = -1;  // the folder, locked shared for the package's life
    uint64_t size_ = 0;
};

// Removes the folders "{app}-{version}-updater-{random}" in `base` that an
// earlier run left (one that replaced itself with the installed program
// ran no destructor): this user's own folders only, never through a link,
// and none that a running copy holds. For the start, before any download of
// this run.
void remove_stale_update_folders(const std::filesystem::path& base, std::string_view app);

}  // namespace talven

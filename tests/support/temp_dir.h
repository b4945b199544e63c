// A fresh temporary folder per test, removed afterwards.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace talven::testing {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// No umask while it lives, so a test sees the modes the program itself asks
// for rather than what a umask leaves of them.
class NoUmask {
public:
    NoUmask();
    ~NoUmask();
    NoUmask(const NoUmask&) = delete;
    NoUmask& operator=(const NoUmask&) = delete;

private:
    mode_t saved_;
};

// "600" and the like: a file's permission bits in octal.
std::string mode_of(const std::filesystem::path& p);

// Whole file as bytes ("" when missing).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

}  // namespace talven::testing

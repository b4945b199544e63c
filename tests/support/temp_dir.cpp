/*
 * Gives tests a private folder, whole-file reading and writing, and control over permission bits.
 * The folder is created under the system's temporary directory and removed with its contents by
 * the destructor, which first restores access where a test took it away.
 */
#include "temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace talven::testing {

// umask returns the previous mask, which the destructor puts back. The mask belongs to the whole
// process, so other threads are affected meanwhile.
NoUmask::NoUmask() : saved_(::umask(0)) {}
NoUmask::~NoUmask() { ::umask(saved_); }

std::string mode_of(const std::filesystem::path& p) {
    std::ostringstream out;
    out << std::oct << static_cast<unsigned>(std::filesystem::status(p).permissions());
    return out.str();
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "talven-test-XXXXXX").string();
    // mkdtemp replaces the X's in the buffer itself, so tmpl holds the real name afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may leave the folder read-only; give the permission back first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Done before the iterator advances, because advancing is what opens this folder.
        if (it->is_directory(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace talven::testing

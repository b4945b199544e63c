// Reading the stored files at start. A file that exists but cannot be used is
// never lost: it is moved aside under a new name, or, when even that fails,
// left where it is and protected from being written over for this run.
#include "store/store_load.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/utf8.h"
#include "platform/uuid.h"
#include "platform/port.h"
#include "store/config_json.h"
#include "store/devices_json.h"
#include "store/purged_keys_json.h"
#include "store/records_json.h"
#include "store/store_files.h"

namespace talven {

namespace {

struct FileText {
    bool exists = false;
    std::string text;
    std::optional<std::string> error;  // why an existing file cannot be used
};

FileText read_whole_file(const std::filesystem::path& path) {
    FileText out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return out;
        out.exists = true;
        out.error = os_error_text(errno);
        return out;
    }
    out.exists = true;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.text.reserve(static_cast<size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.error = os_error_text(errno);
            break;
        }
        if (n == 0) break;
        out.text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!out.error && !is_valid_utf8(out.text)) out.error = "stream did not contain valid UTF-8";
    return out;
}

// Renames without ever replacing an existing file.
int rename_no_replace(const std::filesystem::path& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot refuse to replace; look first.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

void set_aside(Store& store, StoredFile which, const char* name, const std::filesystem::path& path,
               const std::string& reason, const Clock& clock) {
    std::string aside = fmt::format("{}.unreadable-{}", path.string(), clock.now_ms());
    int err = rename_no_replace(path, aside);
    if (err == 0) {
        store.messages.push_back(fmt::format(
            "{} could not be read ({}). It was kept as {} and the app started without it.", name, reason, aside));
        return;
    }
    // The only copy stays under its own name: nothing may write over it
    // (see save_dirty for when it is gone).
    store.write_protected[static_cast<size_t>(which)] = true;
    store.messages.push_back(fmt::format(
        "{} could not be read ({}) and could not be moved aside ({}). It was left unchanged as {}; the app started "
        "without it and writes nothing over it while it is there.",
        name, reason, os_error_text(err), path.string()));
}

// Loads one part; nullopt when the file is absent or unusable.
template <class T, class Parse>
std::optional<T> load_part(Store& store, StoredFile which, const char* name, Parse parse, const Clock& clock) {
    const auto path = store.data_dir / name;
    FileText file = read_whole_file(path);
    if (!file.exists) return std::nullopt;
    if (file.error) {
        set_aside(store, which, name, path, *file.error, clock);
        return std::nullopt;
    }
    auto parsed = parse(file.text);
    if (!parsed) {
        set_aside(store, which, name, path, parsed.error(), clock);
        return std::nullopt;
    }
    return std::move(parsed).value();
}

}  // namespace

Result<Store> load_store(const std::filesystem::path& data_dir) { return load_store(data_dir, *system_clock()); }

Result<Store> load_store(const std::filesystem::path& data_dir, const Clock& clock) {
    std::error_code ec;
    const bool created = std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(os_error_text(ec.value()));
    // The settings hold the club's device PIN: a folder made here is the
    // user's alone. (The shell makes its own folders private before this.)
    if (created) std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);

    Store store;
    store.data_dir = data_dir;

    auto devices = load_part<std::vector<Device>>(store, StoredFile::Devices, DEVICES_FILE, parse_devices_json, clock);
    auto records = load_part<std::vector<Record>>(store, StoredFile::Records, RECORDS_FILE, parse_records_json, clock);
    auto purged = load_part<PurgedKeysFile>(store, StoredFile::Purged, PURGED_FILE, parse_purged_keys_json, clock);
    auto config = load_part<Config>(store, StoredFile::Config, CONFIG_FILE, parse_config_json, clock);

    if (devices) store.devices = std::move(*devices);
    if (records) store.records = std::move(*records);
    // First, so that a time on disk beside its key (a crash between the two
    // files) is known once.
    if (purged) {
        store.record_keys.purged().add(std::move(purged->keys));
        store.key_horizon.latest_us = store.key_horizon.saved_us = purged->horizon_us;
    }

    rebuild_record_keys(store);
    store.record_order.rebuild(store.records);

    Config settings = config ? std::move(*config) : Config{};
    if (!settings.installId) settings.installId = make_uuid_v4();

    // Written at every start, read or not, changed or not.
    save_config(store, std::move(settings));
    return store;
}

}  // namespace talven

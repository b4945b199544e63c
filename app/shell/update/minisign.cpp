/*
 * Decodes minisign keys and signatures and checks them against data in memory or in an open file.
 * Reading undoes two layers of Base64, the whole file and then its single lines, and copies fixed
 * byte ranges into the structs. Both verify functions compare key ids, choose the data or its hash
 * as the message, and share verify_signed_message for the two signature checks. Success requires
 * both signatures to hold.
 */
#include "shell/update/minisign.h"

#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace talven {
namespace {

constexpr const char* BAD_ENCODING = "Invalid encoding in minisign data";
constexpr const char* UNEXPECTED_ALGORITHM = "Unexpected signature algorithm";
constexpr const char* VERIFICATION_FAILED = "The signature verification failed";
// The final blank belongs to the prefix; the comment that gets verified starts right after it.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";

// sodium_init answers 1 when the library is already set up, so only a negative result is a
// failure. The process then aborts, as no check could be relied on.
void init_sodium() {
    // Safe to call from several threads and more than once.
    if (sodium_init() < 0) std::abort();
}

// The file's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> split_lines(std::string_view text) {
    // A final line end adds no empty line: "a\r\nb\n" gives "a" and "b". The views point into
    // `text`, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

// One Base64 line of a minisign file, which must decode to exactly `size` bytes.
bool decode_exact(std::string_view line, size_t size, std::string& out) {
    // The exact size is what keeps the callers' copies from fixed offsets within range. `out` is
    // left untouched on failure.
    auto bytes = decode_base64(line);
    if (!bytes || bytes->size() != size) return false;
    out = std::move(*bytes);
    return true;
}

}  // namespace

Result<std::string> decode_base64(std::string_view text) {
    init_sodium();
    // Three bytes for each full group of four characters, plus three for a remainder: 8 characters
    // reserve 9 bytes and decode to at most 6. The decoder therefore does not run out of room.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    size_t len = 0;
    const char* end = nullptr;
    // No characters are given to ignore, so a blank or line end inside the text is an error.
    // Because `end` is passed, libsodium reports unread trailing text through it and not through
    // the return code, which is why both are tested.
    int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                               nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
    if (rc != 0 || end != text.data() + text.size()) {
        size_t offset = end ? static_cast<size_t>(end - text.data()) : 0;
        // A stop at "=" or at the end of the text means bad padding or length; any other stop is
        // named by byte and offset.
        if (offset < text.size() && text[offset] != '=')
            return fail(fmt::format("Invalid Base64: unexpected byte {} at offset {}",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[offset])), offset));
        return fail("Invalid Base64: bad length or padding");
    }
    out.resize(len);
    return out;
}

Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return fail(file.error());
    auto lines = split_lines(*file);
    if (lines.size() < 2 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX) return fail(BAD_ENCODING);
    // Blank lines after the key are tolerated, further text is not.
    for (size_t i = 2; i < lines.size(); ++i)
        if (!lines[i].empty()) return fail(BAD_ENCODING);
    std::string raw;
    // 42 bytes: the algorithm at 0 to 1, the key id at 2 to 9 and the key at 10 to 41. The copies
    // below use these offsets.
    if (!decode_exact(lines[1], 2 + 8 + 32, raw)) return fail(BAD_ENCODING);
    if (raw.compare(0, 2, "Ed") != 0) return fail(UNEXPECTED_ALGORITHM);
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw.data() + 2, 8);
    std::memcpy(key.key.data(), raw.data() + 10, 32);
    return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view base64_file) {
    auto file = decode_base64(base64_file);
    if (!file) return fail(file.error());
    auto lines = split_lines(*file);
    // The line count is tested first, so lines[0] and lines[2] exist when they are read.
    if (lines.size() < 4 || lines[0].substr(0, UNTRUSTED_PREFIX.size()) != UNTRUSTED_PREFIX ||
        lines[2].substr(0, TRUSTED_PREFIX.size()) != TRUSTED_PREFIX)
        return fail(BAD_ENCODING);
    for (size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return fail(BAD_ENCODING);
    std::string raw, global;
    // The first block is 74 bytes, with the signature at 10 to 73; the global signature stands
    // alone with 64 bytes and no header.
    if (!decode_exact(lines[1], 2 + 8 + 64, raw) || !decode_exact(lines[3], 64, global)) return fail(BAD_ENCODING);
    MinisignSignature sig;
    // The two tags differ only in case, and the choice decides whether the verifiers hash the data
    // first.
    if (raw.compare(0, 2, "Ed") == 0) sig.prehashed = false;
    else if (raw.compare(0, 2, "ED") == 0) sig.prehashed = true;
    else return fail(UNEXPECTED_ALGORITHM);
    std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
    std::memcpy(sig.signature.data(), raw.data() + 10, 64);
    // Kept exactly as in the file apart from prefix and line end, because the global signature
    // covers these bytes.
    sig.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    std::memcpy(sig.global_signature.data(), global.data(), 64);
    return sig;
}

namespace {

// The signature over `message` (the data, or its hash), then the global one.
Result<void> verify_signed_message(const MinisignPublicKey& key, const MinisignSignature& sig,
                                   const unsigned char* message, unsigned long long length) {
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        return fail(VERIFICATION_FAILED);

    // This ties the comment to this very signature: 64 signature bytes followed by the comment, so
    // a 6-byte comment gives a 70-byte message. The length is passed explicitly because the
    // signature may contain zero bytes.
    std::string global_message(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global_message += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global_message.data()),
                                    global_message.size(), key.key.data()) != 0)
        return fail(VERIFICATION_FAILED);
    return {};
}

Result<void> read_failed(int err) { return fail(fmt::format("Couldn't read the update package: {}", std::strerror(err))); }

}  // namespace

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data) {
    init_sodium();
    // The id is only a label that allows a clearer error; the signature check below is what
    // decides.
    if (key.key_id != sig.key_id) return fail("The signature was created with a different key than the one provided");

    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    unsigned long long length = data.size();
    unsigned char hash[crypto_generichash_BYTES_MAX];
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // For the prehashed form the signed message is the 64-byte hash, so pointer and length are
    // switched to it together.
    if (sig.prehashed) {
        crypto_generichash(hash, sizeof hash, bytes, length, nullptr, 0);
        bytes = hash;
        length = sizeof hash;
    }
    return verify_signed_message(key, sig, bytes, length);
}

// Must accept and refuse the same content as verify_minisign. The descriptor stays open and,
// thanks to pread, its file position does not move.
Result<void> verify_minisign_fd(const MinisignPublicKey& key, const MinisignSignature& sig, int fd) {
    init_sodium();
    if (key.key_id != sig.key_id) return fail("The signature was created with a different key than the one provided");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return read_failed(errno);
    // Used only by the mapped form; the hashed form reads until the end of the file.
    const size_t size = static_cast<size_t>(st.st_size);

    if (sig.prehashed) {
        // The hash is taken piece by piece: memory stays flat whatever the size.
        crypto_generichash_state state;
        // No key and the full 64-byte output, matching the one-shot hash in verify_minisign;
        // different parameters would give another hash and refuse valid packages.
        crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
        std::vector<unsigned char> buf(256 * 1024);
        off_t at = 0;
        while (true) {
            ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
            // An interrupted read is repeated at the same offset, as `at` advances only after
            // bytes have been hashed.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return read_failed(errno);
            if (got == 0) break;
            crypto_generichash_update(&state, buf.data(), static_cast<unsigned long long>(got));
            at += got;
        }
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, hash, sizeof hash);
        return verify_signed_message(key, sig, hash, sizeof hash);
    }
    // The older form signs the data itself: the file is mapped, not copied.
    if (size == 0) return verify_signed_message(key, sig, nullptr, 0);
    // mmap rejects a length of zero, hence the separate empty case before it. The file must keep
    // its size while it is mapped.
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return read_failed(errno);
    // The result is kept until the mapping is released, so success and failure both unmap.
    auto verified = verify_signed_message(key, sig, static_cast<const unsigned char*>(mapped), size);
    ::munmap(mapped, size);
    return verified;
}

}  // namespace talven

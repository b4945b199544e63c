// The update check's readers and requests: versions, publication times,
// the manifest, minisign keys and signatures (made by the minisign program
// with a key pair of the tests), and the manifest and package requests
// against a loopback HTTPS server whose certificate a test authority signed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cloud_stub.h"
#include "minisign_signer.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"
#include "shell/update/package_signature.h"
#include "shell/update/platform_keys.h"
#include "shell/update/rfc3339.h"
#include "shell/update/semver.h"
#include "shell/update/updater.h"
#include "temp_dir.h"
#include "test_tls.h"

namespace talven {
namespace {

using testing::CloudStub;
using testing::MinisignSigner;
using testing::StubReply;

// Reads a version the test expects to be valid. The function returns a value, so it cannot use
// ASSERT; a bad text is reported by EXPECT and a default SemVer is returned so that the test can
// go on.
SemVer v(const char* text) {
    auto parsed = parse_semver(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed ? "" : parsed.error());
    return parsed ? *parsed : SemVer{};
}

TEST(SemVerTest, ReadsAndWritesVersions) {
    EXPECT_EQ(to_string(v("0.2.0")), "0.2.0");
    // Build metadata is written back exactly as read, so "005" keeps its zeros, although a leading
    // zero in a numeric pre-release identifier is refused.
    EXPECT_EQ(to_string(v("1.2.3-rc.1+build.005")), "1.2.3-rc.1+build.005");
    // Every "v" at the front is removed, not just the first one, and one at the end stays.
    EXPECT_EQ(std::string(strip_leading_v("vv0.2.0")), "0.2.0");
    EXPECT_EQ(std::string(strip_leading_v("0.2.0v")), "0.2.0v");
}

TEST(SemVerTest, RefusesMalformedVersions) {
    // The texts name the part being read when the reader stopped, so "1.2" fails after the minor
    // number and "1.x.3" while reading it. The last case is 2^64, one more than an unsigned 64-bit
    // number can hold.
    const std::pair<const char*, const char*> cases[] = {
        {"", "unexpected end of input while parsing major version number"},
        {"1.2", "unexpected end of input after minor version number"},
        {"01.2.3", "invalid leading zero in major version number"},
        {"1.2.3-01", "invalid leading zero in pre-release identifier"},
        {"1.2.3-", "empty identifier segment in pre-release identifier"},
        {"1.2.3-a..b", "empty identifier segment in pre-release identifier"},
        {"1.2.3+", "empty identifier segment in build metadata"},
        {"1.2.3 ", "unexpected character ' ' after patch version number"},
        {"1.x.3", "unexpected character 'x' while parsing minor version number"},
        {"1.2.3-rc_1", "unexpected character '_' in pre-release identifier"},
        {"18446744073709551616.0.0", "major version number is too large"},
    };
    for (auto [text, error] : cases) {
        auto parsed = parse_semver(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(SemVerTest, PrecedenceIncludingBuildMetadataForTies) {
    // Each is strictly before the next.
    const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                             "1.0.0+1",      "1.0.0+2",       "1.0.0+10",         "1.0.0+10.a",
                             "1.0.0+b",      "1.0.1",         "1.2.0",            "10.0.0"};
    // Comparing each neighbour in both directions also checks that the sign turns round. Numeric
    // identifiers compare by value, so beta.2 comes before beta.11 and +2 before +10, and numbers
    // come before words. SemVer itself gives build metadata no weight; here it decides between
    // versions that are otherwise equal, and having some ranks above having none.
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(compare_semver(v(ordered[i]), v(ordered[i + 1])), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(compare_semver(v(ordered[i + 1]), v(ordered[i])), 0) << ordered[i + 1] << " > " << ordered[i];
    }
    EXPECT_EQ(compare_semver(v("0.2.0"), v("0.2.0")), 0);
}

TEST(Rfc3339Test, ReadsInstantsAndRefusesOthers) {
    auto utc = parse_rfc3339("2026-12-16T09:30:00Z");
    ASSERT_TRUE(utc.ok());
    EXPECT_EQ(utc->unix_seconds, 1797413400);
    // 10:30 at +01:00 is 09:30 UTC, so the seconds equal those of the first instant. The fraction
    // .25 becomes 250000000 nanoseconds, and the offset is kept beside the instant in minutes.
    auto offset = parse_rfc3339("2026-12-16T10:30:00.25+01:00");
    ASSERT_TRUE(offset.ok());
    EXPECT_EQ(offset->unix_seconds, 1797413400);
    EXPECT_EQ(offset->nanoseconds, 250000000u);
    EXPECT_EQ(offset->offset_minutes, 60);
    // Three less usual forms are accepted at once: 29 February in a leap year, a lower-case "t"
    // and the offset -00:00.
    ASSERT_TRUE(parse_rfc3339("2024-02-29t23:59:59-00:00").ok());

    // The day is checked against its month and year, so 29 February fails in 2026 but passes above
    // for 2024. In "26-12-16" the year takes the first four characters and meets the "-" there,
    // which is why the year is blamed.
    const std::pair<const char*, const char*> bad[] = {
        {"2026-12-16", "premature end of input after the day"},
        {"2026-12-16T10:30:00", "premature end of input: the offset is missing"},
        {"2026-02-29T00:00:00Z", "the day is out of range"},
        {"2026-13-01T00:00:00Z", "the month is out of range"},
        {"2026-12-16T24:00:00Z", "the hour is out of range"},
        {"2026-12-16T10:30:00.Z", "expected a digit after the decimal point"},
        {"2026-12-16T10:30:00+0100", "expected ':' after the offset hour"},
        {"26-12-16T10:30:00Z", "invalid character in the year"},
        {"2026-12-16T10:30:00Z trailing", "trailing input after the offset"},
    };
    for (auto [text, error] : bad) {
        auto parsed = parse_rfc3339(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_EQ(parsed.error(), error) << text;
    }
}

TEST(ManifestTest, ReadsVersionNotesDateAndPackage) {
    // The leading "v" is dropped from the version and the unknown field "extra" is ignored. With
    // no platforms object, the package comes from the top-level url and signature.
    auto m = read_manifest(R"({"version":"v0.2.0","notes":"fixes","pub_date":"2026-12-16T09:30:00Z",
                               "url":"https://h/p.exe","signature":"c2ln","extra":[1]})");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(to_string(m->version), "0.2.0");
    EXPECT_EQ(m->notes.value_or(""), "fixes");
    EXPECT_EQ(m->pub_date_text.value_or(""), "2026-12-16T09:30:00Z");
    EXPECT_EQ(m->top_level.url, "https://h/p.exe");
    EXPECT_EQ(m->top_level.signature, "c2ln");

    // "name" serves as the version when "version" is absent, and a null "notes" reads the same as
    // none.
    auto by_name = read_manifest(R"({"name":"0.3.0","notes":null,"url":"u","signature":"s"})");
    ASSERT_TRUE(by_name.ok()) << by_name.error();
    EXPECT_EQ(to_string(by_name->version), "0.3.0");
    EXPECT_FALSE(by_name->notes);
}

TEST(ManifestTest, RefusesBrokenManifestsWithTheirTexts) {
    // Reading stops with a text that names the field at fault. The url and signature are required
    // at the top level only when there is no platforms object, as the next test shows. A platform
    // entry lacking its signature fails the whole manifest at reading time, before a platform is
    // chosen. The reason for a bad version or date comes from that reader, and the date's has the
    // field name put in front.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"url":"u","signature":"s"})", "missing field `version`"},
        {R"({"version":2,"url":"u","signature":"s"})", "invalid type: `version` must be a string, not number"},
        {R"({"version":"0.2","url":"u","signature":"s"})", "unexpected end of input after minor version number"},
        {R"({"version":"0.2.0","signature":"s"})", "the `url` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"u"})", "the `signature` field was not set on the updater response"},
        {R"({"version":"0.2.0","url":"u","signature":"s","pub_date":"yesterday"})",
         "invalid value for `pub_date`: invalid character in the year"},
        {R"({"version":"0.2.0","url":"u","signature":"s","notes":5})",
         "invalid type: `notes` must be a string, not number"},
        {R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "missing field `signature` in platform `linux-x86_64`"},
        {R"({"version":"0.2.0","platforms":[]})", "invalid type: `platforms` must be an object, not array"},
        {R"(["0.2.0"])", "invalid type: the release JSON must be an object, not array"},
        {"\xEF\xBB\xBF{}", "the release JSON starts with a byte-order mark"},
    };
    for (auto [body, error] : cases) {
        auto m = read_manifest(body);
        ASSERT_FALSE(m.ok()) << body;
        EXPECT_EQ(m.error(), error) << body;
    }
    // Only the start of the JSON library's message is compared, since the rest describes the
    // position and the cause in its own words.
    auto not_json = read_manifest(R"({"version":"0.2.0",)");
    ASSERT_FALSE(not_json.ok());
    EXPECT_EQ(not_json.error().rfind("[json.exception.parse_error.101] parse error at line 1", 0), 0u)
        << not_json.error();
}

TEST(ManifestTest, ChoosesTheMostSpecificPlatformKeyOfThisBuild) {
    // The list runs from the most specific key to the most general, and choose_package depends on
    // that order.
    const auto keys = platform_keys("linux", "x86_64", "deb");
    ASSERT_EQ(keys, (std::vector<std::string>{"linux-x86_64-deb", "linux-x86_64"}));
    EXPECT_EQ(build_platform_keys().front(), fmt::format("linux-{}-deb", build_arch()));

    auto only_general = read_manifest(
        R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"},
                                           "linux-x86_64":{"url":"g","signature":"gs"}}})");
    ASSERT_TRUE(only_general.ok());
    // There is no entry for the deb key, so the second key matches. The result also tells which
    // key was used, and the windows entry does not count because it is not in the list.
    auto chosen = choose_package(*only_general, keys);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->package.url, "g");
    EXPECT_EQ(chosen->platform_key, "linux-x86_64");

    // The manifest lists the general entry first, yet the deb one wins: the order of the keys
    // decides, not the order in the JSON.
    auto both = read_manifest(R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"g","signature":"gs"},
                                                                 "linux-x86_64-deb":{"url":"d","signature":"ds"}}})");
    ASSERT_TRUE(both.ok());
    chosen = choose_package(*both, keys);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen->package.url, "d");
    EXPECT_EQ(chosen->package.signature, "ds");

    auto none = read_manifest(R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"w","signature":"ws"}}})");
    ASSERT_TRUE(none.ok());
    // A platforms object without a matching key is an error, and its text lists the keys in the
    // order they were tried.
    chosen = choose_package(*none, keys);
    ASSERT_FALSE(chosen.ok());
    EXPECT_EQ(chosen.error(),
              "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
              "`platforms` object");
}

// One signer for the whole binary: minisign's key generation is the slow part.
const MinisignSigner& signer() {
    // Built at the first call and shared from then on, so signatures and public keys from
    // different tests belong to the same key pair.
    static MinisignSigner s;
    return s;
}

// The length is given because the text contains a zero byte; without it the string would end after
// the first three bytes. Four bytes up to and including the zero plus 23 characters make 27.
const std::string PACKAGE = std::string("MZ\x90\x00 the installer of 0.2.0", 27);

TEST(MinisignTest, VerifiesBothAlgorithmsAndTheSignedVersion) {
    // minisign has two algorithms: "ED" signs a hash of the file and "Ed" signs the file itself.
    // Both have to pass the same verification.
    for (bool prehashed : {true, false}) {
        SCOPED_TRACE(prehashed ? "ED" : "Ed");
        // The trusted comment holds fields separated by tabs, and the signed version is read from
        // the one that starts with "version:".
        auto sig = signer().sign(PACKAGE, "timestamp:1797413400\tfile:talven.exe\tversion:0.2.0", prehashed);
        auto parsed = read_minisign_signature(sig);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->prehashed, prehashed);
        EXPECT_TRUE(verify_update_package(signer().public_key(), sig, PACKAGE, "0.2.0").ok());
        // A "v" on either side does not matter; the versions are compared as versions.
        auto with_v = signer().sign(PACKAGE, "version:v0.2.0", prehashed);
        EXPECT_TRUE(verify_update_package(signer().public_key(), with_v, PACKAGE, "0.2.0").ok());
    }
    // No "version:" field: the check does not ask for one.
    auto plain = signer().sign(PACKAGE, "timestamp:1797413400\tfile:talven.exe");
    EXPECT_TRUE(verify_update_package(signer().public_key(), plain, PACKAGE, "0.2.0").ok());
    // The key is handed around as the Base64 of the whole public-key file.
    // Its length varies: the comment's key id is written without leading
    // zeros.
    auto file = decode_base64(signer().public_key());
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file->rfind("untrusted comment: minisign public key ", 0), 0u) << *file;
    // The second line starts after the line feed. Its 42 bytes make 14 groups of three, so 56
    // Base64 characters without padding, and the closing line feed makes 57.
    const size_t line = file->find('\n') + 1;
    EXPECT_EQ(file->substr(line).size(), 57u) << *file;  // 42 bytes in Base64, and the line feed
}

// The signature file with its trusted comment line replaced (signatures kept).
std::string with_trusted_comment(const std::string& sig_b64, const std::string& comment) {
    auto file = decode_base64(sig_b64);
    EXPECT_TRUE(file.ok());
    std::string text = *file;
    // The leading line feed is part of the search because the first line, "untrusted comment: ",
    // contains the same words. The searched text is 18 characters long, so start is where the
    // comment's own text begins.
    size_t start = text.find("\ntrusted comment: ") + 18;
    size_t end = text.find('\n', start);
    // What follows the old comment is copied unchanged, including the signature that covers it, so
    // that signature no longer fits the new comment.
    return testing::base64(text.substr(0, start) + comment + text.substr(end));
}

TEST(MinisignTest, EachFailureHasItsText) {
    const std::string sig = signer().sign(PACKAGE, "timestamp:1\tversion:0.2.0");
    MinisignSigner other;
    std::string tampered = PACKAGE;
    // Flipping the lowest bit turns the final "0" into "1", so the size stays the same and only
    // the content differs.
    tampered.back() ^= 1;
    auto key_raw = decode_base64(signer().public_key());
    ASSERT_TRUE(key_raw.ok());
    // A key file whose algorithm bytes are not "Ed".
    std::string bad_alg_key = *key_raw;
    size_t line2 = bad_alg_key.find('\n') + 1;
    // The 56 characters leave out the line feed, which is not part of the Base64.
    auto key_bytes = decode_base64(bad_alg_key.substr(line2, 56));
    ASSERT_TRUE(key_bytes.ok());
    std::string changed = *key_bytes;
    // "Ed" becomes "EX" while the key id and the key stay as they were, so only the check of the
    // algorithm can refuse this key.
    changed[1] = 'X';
    bad_alg_key = bad_alg_key.substr(0, line2) + testing::base64(changed) + "\n";

    struct Case {
        const char* name;
        std::string key, signature, package, version, error;
    };
    // Each case changes one input and leaves the others valid, so the text shows which check
    // answered. In "not base64!" the space, byte 32, is at offset 3. Dropping the last character
    // of the signature leaves a length that is not a multiple of four. The package signed for
    // 0.3.0 carries a correct signature and is refused only because 0.2.0 was announced.
    const Case cases[] = {
        {"another key", other.public_key(), sig, PACKAGE, "0.2.0",
         "The signature was created with a different key than the one provided"},
        {"tampered package", signer().public_key(), sig, tampered, "0.2.0", "The signature verification failed"},
        {"tampered trusted comment", signer().public_key(), with_trusted_comment(sig, "timestamp:2\tversion:0.2.0"),
         PACKAGE, "0.2.0", "The signature verification failed"},
        {"signed for another version", signer().public_key(), signer().sign(PACKAGE, "timestamp:1\tversion:0.3.0"),
         PACKAGE, "0.2.0",
         "The update was signed for version 0.3.0 but the update endpoint announced version 0.2.0. The endpoint "
         "response may have been tampered with to force installing a different release."},
        {"key not Base64", "not base64!", sig, PACKAGE, "0.2.0", "Invalid Base64: unexpected byte 32 at offset 3"},
        {"signature not Base64", signer().public_key(), sig.substr(0, sig.size() - 1), PACKAGE, "0.2.0",
         "Invalid Base64: bad length or padding"},
        {"key not a key file", testing::base64("hello"), sig, PACKAGE, "0.2.0", "Invalid encoding in minisign data"},
        {"signature not a signature file", signer().public_key(), testing::base64("untrusted comment: x\nRWQ=\n"),
         PACKAGE, "0.2.0", "Invalid encoding in minisign data"},
        {"key of another algorithm", testing::base64(bad_alg_key), sig, PACKAGE, "0.2.0",
         "Unexpected signature algorithm"},
    };
    for (const auto& c : cases) {
        auto verified = verify_update_package(c.key, c.signature, c.package, c.version);
        ASSERT_FALSE(verified.ok()) << c.name;
        EXPECT_EQ(verified.error(), c.error) << c.name;
    }
}

// --- requests over HTTPS -------------------------------------------------

class UpdaterTest : public ::testing::Test {
protected:
    // The certificates are made in the temporary directory first, then the stub starts with the
    // server's certificate and key. The address can be asked for only after that, in the body.
    UpdaterTest() : tls_(testing::make_test_tls(dir_.path())), stub_(CloudStub::TlsFiles{tls_.server_cert, tls_.server_key}) {
        config_.manifest_url = stub_.url("/talven-app/latest.json");
        config_.public_key = signer().public_key();
        config_.current_version = "0.1.0";
        config_.platform_keys = {"linux-x86_64-deb", "linux-x86_64"};
        config_.user_agent = "talven-updater/0.1.0";
        // The stub's certificate is signed by the test authority, so requests succeed only with
        // this file set.
        config_.ca_file = tls_.ca_cert;
        config_.download_base = dir_.path();
        // Bounds only: a TLS handshake under a sanitizer on a busy machine can
        // take seconds. The cut-offs themselves are tested with short ones.
        config_.connect_timeout = std::chrono::milliseconds(60000);
        config_.manifest_timeout = std::chrono::milliseconds(60000);
    }

    // Puts a manifest and its package on the stub, replacing earlier ones. The manifest has only
    // the general linux key, so a found update always comes through the fallback. The doubled
    // braces are fmt's way to write single ones in the JSON.
    void offer(const std::string& version, const std::string& package, const std::string& signature) {
        stub_.reply("/talven-app/latest.json",
                    StubReply::json(200, fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{
                                                         "url":"{}","signature":"{}"}}}}}})",
                                                     version, stub_.url("/pkg/talven.bin"), signature)));
        StubReply body = StubReply::json(200, package);
        body.content_type = "application/octet-stream";
        stub_.reply("/pkg/talven.bin", body);
    }

    // Members are built in this order and destroyed in reverse: tls_ needs the directory, stub_
    // needs the certificate files, and the directory goes last.
    testing::TempDir dir_;
    testing::TestTls tls_;
    CloudStub stub_;
    UpdaterConfig config_;
};

TEST_F(UpdaterTest, FindsDownloadsAndVerifiesANewerRelease) {
    // The manifest says "v0.2.0" and the signature "0.2.0"; the version found is reported without
    // the "v".
    offer("v0.2.0", PACKAGE, signer().sign(PACKAGE, "version:0.2.0"));
    auto found = check_for_update(config_);
    ASSERT_TRUE(found.ok()) << found.error();
    ASSERT_TRUE(found->has_value());
    // The first star opens the Result and the second the optional inside it, so both have to be
    // checked beforehand. An empty optional means that there is no update, which is not an error.
    const FoundUpdate& update = **found;
    EXPECT_EQ(update.version, "0.2.0");
    EXPECT_EQ(update.platform, "linux-x86_64");
    auto manifest_request = stub_.requests("/talven-app/latest.json").at(0);
    EXPECT_EQ(manifest_request.method, "GET");
    EXPECT_EQ(manifest_request.header("accept"), "application/json");
    EXPECT_EQ(manifest_request.header("user-agent"), "talven-updater/0.1.0");

    auto bytes = download_update(config_, update);
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // The download ends up in a file, and the result gives its path; the content has to equal the
    // package byte for byte, including its zero byte.
    EXPECT_EQ(testing::read_file((*bytes)->path()), PACKAGE);
    auto package_request = stub_.requests("/pkg/talven.bin").at(0);
    EXPECT_EQ(package_request.header("accept"), "application/octet-stream");
    EXPECT_EQ(package_request.header("user-agent"), "talven-updater/0.1.0");
}

TEST_F(UpdaterTest, NoUpdateFor204AndForVersionsNotNewer) {
    stub_.reply("/talven-app/latest.json", StubReply::json(204, ""));
    auto none = check_for_update(config_);
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value());
    // An equal version, a lower one, and a pre-release of the current version, which ranks below
    // it. The signature is not a real one, and the check still succeeds because nothing is
    // downloaded or verified for these.
    for (const char* version : {"0.1.0", "v0.0.9", "0.1.0-rc.1"}) {
        offer(version, PACKAGE, "c2ln");
        auto found = check_for_update(config_);
        ASSERT_TRUE(found.ok()) << version << ": " << found.error();
        EXPECT_FALSE(found->has_value()) << version;
    }
    EXPECT_EQ(stub_.count("/pkg/talven.bin"), 0u);
}

TEST_F(UpdaterTest, ManifestFailuresHaveTheirTexts) {
    // The body is valid JSON, so it is the status alone that makes this fail.
    stub_.reply("/talven-app/latest.json", StubReply::json(500, "{}"));
    auto server_error = check_for_update(config_);
    ASSERT_FALSE(server_error.ok());
    EXPECT_EQ(server_error.error(), "Could not fetch a valid release JSON from the remote");

    UpdaterConfig plain = config_;
    // The address is the stub's own port, so a request sent in spite of the http scheme would show
    // up in the count below.
    plain.manifest_url = "http://127.0.0.1:" + std::to_string(stub_.port()) + "/talven-app/latest.json";
    auto refused = check_for_update(plain);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The configured updater endpoint must use a secure protocol like `https`.");

    plain.manifest_url = "https://exa mple.net/latest.json";
    auto bad = check_for_update(plain);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("bad update URL: ", 0), 0u) << bad.error();
    // The one request is the check answered with 500 above.
    EXPECT_EQ(stub_.requests().size(), 1u);  // neither reached the server

    // A certificate no trusted authority signed is refused.
    UpdaterConfig untrusted = config_;
    // Without the test authority's file nothing vouches for the stub's certificate, so the
    // handshake fails and the error mentions the certificate.
    untrusted.ca_file.reset();
    auto tls_refused = check_for_update(untrusted);
    ASSERT_FALSE(tls_refused.ok());
    EXPECT_NE(tls_refused.error().find("certificate"), std::string::npos) << tls_refused.error();
}

TEST_F(UpdaterTest, DownloadFailuresHaveTheirTexts) {
    offer("0.2.0", PACKAGE, signer().sign(PACKAGE, "version:0.2.0"));
    auto found = check_for_update(config_);
    ASSERT_TRUE(found.ok() && found->has_value());
    // A copy, so that the signature can be replaced below while the address and the version stay
    // those of the manifest.
    FoundUpdate update = **found;

    stub_.reply("/pkg/talven.bin", StubReply::json(404, "no such file"));
    auto missing = download_update(config_, update);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "`Download request failed with status: 404 Not Found`");

    StubReply other_key = StubReply::json(200, PACKAGE);
    stub_.reply("/pkg/talven.bin", other_key);
    MinisignSigner other;
    // A correct signature for exactly this package and version, but made with another key pair, so
    // the key is the only reason left to refuse it.
    update.signature = other.sign(PACKAGE, "version:0.2.0");
    auto foreign = download_update(config_, update);
    ASSERT_FALSE(foreign.ok());
    EXPECT_EQ(foreign.error(), "The signature was created with a different key than the one provided");

    stub_.reply("/pkg/talven.bin", StubReply::close_mid_reply(200, std::string(4000, 'x')));
    auto cut = download_update(config_, update);
    ASSERT_FALSE(cut.ok());
    // The text comes from the transfer itself, so the test asks only that there is one.
    EXPECT_FALSE(cut.error().empty());
}

TEST_F(UpdaterTest, APackageOverTheCeilingIsCutOff) {
    // The package is 65536 bytes and the limit 16384. Its signature is valid, so the size is the
    // only ground for refusing it, and the check before it still succeeds because the limit
    // concerns the download.
    const std::string big(64 * 1024, 'M');
    offer("0.2.0", big, signer().sign(big, "version:0.2.0"));
    config_.package_limit = 16 * 1024;
    auto found = check_for_update(config_);
    ASSERT_TRUE(found.ok() && found->has_value());
    auto bytes = download_update(config_, **found);
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "the update package is larger than the limit of 16384 bytes");

    // The manifest has a limit of its own; the one offered above is far longer than 10 bytes.
    config_.manifest_limit = 10;
    auto manifest = check_for_update(config_);
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error(), "the release JSON is larger than 10 bytes");
}

// A socket that takes connections (the kernel completes them) and never
// reads or writes a byte.
class SilentListener {
public:
    SilentListener() {
        // The port is left at zero, so the kernel picks a free one at bind, and getsockname then
        // reads it back. Tests running side by side therefore do not compete for a fixed port.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // There is no accept call anywhere: a connection waits in the queue of the listening
        // socket, which is enough for the client to see itself connected.
        EXPECT_EQ(::listen(fd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(UpdaterTest, StalledServersAreCutOffByTheTimeOuts) {
    // Accepted but never answered: the TLS handshake never ends.
    SilentListener silent;
    UpdaterConfig stalled = config_;
    stalled.manifest_url = fmt::format("https://127.0.0.1:{}/talven-app/latest.json", silent.port());
    stalled.connect_timeout = std::chrono::milliseconds(300);
    // Zero turns the limit on the whole request off, so the 300 ms for connecting is what ends
    // this call. That limit therefore covers the TLS handshake as well as the TCP connection.
    stalled.manifest_timeout = std::chrono::milliseconds(0);
    auto handshake = check_for_update(stalled);
    ASSERT_FALSE(handshake.ok());
    EXPECT_NE(handshake.error().find("timeout"), std::string::npos) << handshake.error();

    // Connected and asked, then nothing comes: the low-speed abort ends it.
    stub_.reply("/talven-app/latest.json", StubReply::never());
    UpdaterConfig slow = config_;
    slow.manifest_timeout = std::chrono::milliseconds(0);
    // Less than one byte per second over one second counts as stalled. The connect limit keeps the
    // fixture's 60 seconds and the whole-request limit is off, so "too slow" can come only from
    // this pair.
    slow.low_speed_bytes = 1;
    slow.low_speed_time = std::chrono::seconds(1);
    auto manifest = check_for_update(slow);
    ASSERT_FALSE(manifest.ok());
    EXPECT_NE(manifest.error().find("too slow"), std::string::npos) << manifest.error();

    // Filled in by hand to go straight to the download, which obeys the same low-speed settings.
    // The signature does not matter, because no package ever arrives to be verified.
    FoundUpdate update;
    update.version = "0.2.0";
    update.url = stub_.url("/pkg/stalled.bin");
    update.signature = "c2ln";
    stub_.reply("/pkg/stalled.bin", StubReply::never());
    auto package = download_update(slow, update);
    ASSERT_FALSE(package.ok());
    EXPECT_NE(package.error().find("too slow"), std::string::npos) << package.error();
}

}  // namespace
}  // namespace talven

// The page's embedded assets and the built-in settings they are made with.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <talven/built_in.h>

#include "assets/asset_table.h"
#include "cloud/cloud_hosts.h"

namespace talven {
namespace {

// Opens in binary so comparisons see the exact bytes. A file that can't be opened gives an empty
// string rather than an error, so a caller that needs the file must check for that.
std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(TALVEN_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's /index.html and /app.js as composed from ui/page/ by the build.
std::string read_composed(const std::string& name) {
    std::ifstream in(std::string(TALVEN_COMPOSED_DIR) + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Strips the end only; leading blanks and inner line breaks stay. Settings and policy files end in
// a newline that the built-in values lack.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

// Throws on a missing path, which fails the running test instead of dereferencing null. The
// reference points into the embedded table, so views of its content can be kept for the whole
// test.
const Asset& asset(std::string_view path) {
    const Asset* a = AssetTable::embedded().find(path);
    if (a == nullptr) throw std::runtime_error("missing asset " + std::string(path));
    return *a;
}

// Compares whole vectors, so an added, missing or moved entry fails. Whoever changes the set of
// assets must update this list in stored order.
TEST(AssetTable, HoldsExactlyTheNinePathsInStoredOrder) {
    std::vector<std::string_view> paths;
    for (const Asset& a : AssetTable::embedded().entries()) paths.push_back(a.path);
    EXPECT_EQ(paths, (std::vector<std::string_view>{
                         "/img/talven-glyph-black.png",
                         "/app.js",
                         "/dev-bridge.js",
                         "/img/talven-app-64.png",
                         "/index.html",
                         "/img/moxen-logo.svg",
                         "/img/moxen-logo-white.svg",
                         "/img/talven-app-256.png",
                         "/img/talven-glyph-white.png",
                     }));
    for (const Asset& a : AssetTable::embedded().entries()) {
        // Compares addresses, not contents: the lookup must return the table's own entry, which
        // also rules out two entries sharing a path.
        EXPECT_EQ(AssetTable::embedded().find(a.path), &a) << a.path;
        EXPECT_GT(a.size, 0u) << a.path;
    }
}

TEST(AssetTable, AnythingButAnExactPathIsNotFound) {
    // The explicit length 12 keeps the NUL after the 11 characters of the path. A lookup that
    // compared C strings would stop at the NUL and wrongly match.
    const std::string with_nul("/index.html\0", 12);
    for (std::string_view path : {std::string_view(""), std::string_view("/"), std::string_view("index.html"),
                                  std::string_view("/index.htm"), std::string_view("/INDEX.HTML"),
                                  std::string_view("//index.html"), std::string_view("/./index.html"),
                                  std::string_view("/img/../index.html"), std::string_view("/index.html?x=1"),
                                  std::string_view("/index.html/"), std::string_view("/img/"),
                                  std::string_view("/img/moxen-logo.SVG"), std::string_view("/img/talven-app.svg"),
                                  std::string_view("/img/talven-glyph.svg"), std::string_view("/icons/32x32.png"),
                                  std::string_view("/app.js "), std::string_view(with_nul)}) {
        EXPECT_EQ(AssetTable::embedded().find(path), nullptr) << "'" << path << "'";
    }
}

TEST(AssetTable, ALookupSeesOnlyItsOwnTable) {
    // The body has two bytes and no terminating NUL, so content() gives "ok" only if it goes by
    // the stored size.
    static const unsigned char body[] = {'o', 'k'};
    const Asset entries[] = {{"/only.txt", "text/plain", body, sizeof body}};
    const AssetTable table(entries);
    ASSERT_NE(table.find("/only.txt"), nullptr);
    EXPECT_EQ(table.find("/only.txt")->content(), "ok");
    EXPECT_EQ(table.find("/index.html"), nullptr);
}

TEST(AssetTable, ContentTypesFollowTheKindOfFile) {
    EXPECT_EQ(asset("/index.html").content_type, "text/html; charset=utf-8");
    EXPECT_EQ(asset("/app.js").content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(asset("/dev-bridge.js").content_type, "text/javascript; charset=utf-8");
    EXPECT_EQ(asset("/img/talven-app-64.png").content_type, "image/png");
    EXPECT_EQ(asset("/img/moxen-logo-white.svg").content_type, "image/svg+xml");
}

TEST(AssetTable, PageAndBridgeAreTheSourceFilesAsTheyStand) {
    // The shell puts a fresh nonce in place of the placeholder when it serves the page.
    EXPECT_EQ(asset("/index.html").content(), read_composed("index.html"));
    // The placeholder has to survive the build; without it there would be nothing to replace at
    // serving time.
    EXPECT_NE(asset("/index.html").content().find("__STYLE_NONCE__"), std::string_view::npos);
    EXPECT_EQ(asset("/dev-bridge.js").content(), read_source("ui/dev-bridge.js"));
    EXPECT_EQ(asset("/img/moxen-logo.svg").content(), read_source("ui/img/moxen-logo.svg"));
}

TEST(AssetTable, TheScriptCarriesTheBuiltInSettings) {
    const std::string_view script = asset("/app.js").content();
    // The opposite of the page's placeholder: this one is filled in by the build, so none may be
    // left in the embedded script.
    EXPECT_EQ(script.find("__BUILT_IN_SETTINGS__"), std::string_view::npos);
    const std::string built_in = trimmed(read_source("config/built_in.json"));
    // The settings are trimmed because the semicolon must follow the closing brace directly; the
    // file's final newline would break the match.
    const std::string expected_line = "const BUILT_IN = " + built_in + ";";
    EXPECT_NE(script.find(expected_line), std::string_view::npos);

    std::string source = read_composed("app.js");
    // 21 is the length of the placeholder. Only its first occurrence is replaced, and if there is
    // none, replace() throws and the test fails. The comparison below then proves that the
    // settings are the only difference between the composed and the embedded script.
    source.replace(source.find("__BUILT_IN_SETTINGS__"), 21, built_in);
    EXPECT_EQ(script, source);
}

// Every source of the page is in the composed files whole and in its listed
// order: the order of the styles is their cascade, and that of the scripts
// the order their names are defined in.
TEST(AssetTable, ThePageIsComposedOfEverySourceInItsListedOrder) {
    const std::string page = read_composed("index.html");
    const std::string script = read_composed("app.js");
    const std::string mark = "/* __PAGE_STYLES__ */\n";
    EXPECT_EQ(page.find("__PAGE_STYLES__"), std::string::npos);
    std::istringstream list(read_source("ui/page/sources.txt"));
    // Both positions mark the end of the last piece found, one in the page and one in the script.
    // Searching on from there enforces the listed order: a style of 40 bytes found at 100 moves
    // in_page to 140, and a later style that stands before 140 is not found.
    std::size_t in_page = 0;
    std::size_t in_script = 0;
    std::string after_styles;
    std::vector<std::string> kinds;
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string kind, file;
        fields >> kind >> file;
        kinds.push_back(kind);
        const std::string text = read_source("ui/page/" + file);
        // An empty text would be found at any position, so a missing or empty source would pass
        // unnoticed without this check.
        ASSERT_FALSE(text.empty()) << file;
        if (kind == "markup") {
            // The mark splits the markup in two. What precedes it must open the page, the styles
            // take the place of the mark, and the remainder is kept until all styles have been
            // passed.
            const std::size_t at = text.find(mark);
            ASSERT_NE(at, std::string::npos) << file;
            EXPECT_EQ(page.substr(0, at), text.substr(0, at));
            in_page = at;
            after_styles = text.substr(at + mark.size());
        } else if (kind == "style") {
            in_page = page.find(text, in_page);
            ASSERT_NE(in_page, std::string::npos) << file << " is not in the page after the files before it";
            in_page += text.size();
        } else {
            // Every kind other than markup and style counts as script, so a new kind in the list
            // is looked for here without further changes.
            in_script = script.find(text, in_script);
            ASSERT_NE(in_script, std::string::npos) << file << " is not in the script after the files before it";
            in_script += text.size();
        }
    }
    // After the last style the page must hold exactly the rest of the markup, so nothing can be
    // added between them or at the end.
    EXPECT_EQ(page.substr(in_page), after_styles);
    // The last source must end where the script ends; anything appended by the build would show
    // here.
    EXPECT_EQ(in_script, script.size());
    // The markup first, and the controller, which starts the page, last.
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "markup");
    EXPECT_EQ(kinds.back(), "controller");
}

struct PngCase {
    const char* path;
    std::uint32_t width, height;
};

// Reads four bytes, highest first: 00 00 01 00 gives 256. Each char goes through uint8_t because a
// signed char of 0x80 or more would otherwise set all the higher bits. The caller makes sure that
// at + 3 is within the view.
std::uint32_t big_endian(std::string_view b, std::size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

TEST(AssetTable, ImagesHaveTheirSizesAndTransparency) {
    for (const PngCase& c : {PngCase{"/img/talven-glyph-black.png", 39, 64}, PngCase{"/img/talven-glyph-white.png", 39, 64},
                             PngCase{"/img/talven-app-64.png", 64, 64}, PngCase{"/img/talven-app-256.png", 256, 256}}) {
        const std::string_view png = asset(c.path).content();
        // A PNG starts with an 8-byte signature and a 25-byte IHDR chunk, 33 bytes together. This
        // must stop the test, since the reads below go up to byte 25 without a check.
        ASSERT_GE(png.size(), 33u) << c.path;
        EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8)) << c.path;
        // The chunk's length takes bytes 8 to 11 and its type 12 to 15, so width starts at 16 and
        // height at 20.
        EXPECT_EQ(png.substr(12, 4), "IHDR") << c.path;
        EXPECT_EQ(big_endian(png, 16), c.width) << c.path;
        EXPECT_EQ(big_endian(png, 20), c.height) << c.path;
        // Byte 25 is the colour type, after the bit depth at 24; 6 means colour with an alpha
        // channel.
        EXPECT_EQ(std::uint8_t(png[25]), 6) << c.path << ": RGBA";
    }
    const std::string_view white = asset("/img/moxen-logo-white.svg").content();
    const std::string_view dark = asset("/img/moxen-logo.svg").content();
    for (std::string_view svg : {white, dark}) {
        // The size is matched as literal text, so reordering the attributes or changing their
        // spacing fails even if the image looks the same.
        EXPECT_NE(svg.find("width=\"114\" height=\"28\""), std::string_view::npos);
        EXPECT_EQ(svg.find("<text"), std::string_view::npos) << "letters are shapes, not a font";
    }
    EXPECT_NE(white.find("#ffffff"), std::string_view::npos);
    // Finding white alone would not be enough: a single shape left in the dark colour would still
    // be there, so that colour must be absent.
    EXPECT_EQ(white.find("#1d2024"), std::string_view::npos);
}

TEST(BuiltInSettings, ComeFromTheConfigFiles) {
    const auto json = nlohmann::json::parse(read_source("config/built_in.json"));
    // The constants are compiled in, while the JSON is read when the test runs; a build made from
    // older settings fails here.
    EXPECT_EQ(json.at("webUrl"), built_in::WEB_URL);
    EXPECT_EQ(json.at("apiHostUrl"), built_in::API_HOST_URL);
    EXPECT_EQ(json.at("oauthClientId"), built_in::OAUTH_CLIENT_ID);
    EXPECT_EQ(json.at("helpUrl"), built_in::HELP_URL);
    EXPECT_EQ(trimmed(read_source("config/content_security_policy.txt")), built_in::CONTENT_SECURITY_POLICY);

    // A default-constructed value must already carry the built-in hosts. The authorize and data
    // addresses are derived by appending a fixed path, so the configured URLs must not end in a
    // slash.
    const CloudHosts hosts;
    EXPECT_EQ(hosts.default_api_url, json.at("webUrl").get<std::string>());
    EXPECT_EQ(hosts.authorize_url, json.at("webUrl").get<std::string>() + "/login/authorize");
    EXPECT_EQ(hosts.data_api_base, json.at("apiHostUrl").get<std::string>() + "/data-api");
    EXPECT_EQ(hosts.oauth_client_id, json.at("oauthClientId").get<std::string>());
}

TEST(BuiltInSettings, PolicyLetsThePageReachOnlyItsOwnOrigin) {
    const std::string_view policy = built_in::CONTENT_SECURITY_POLICY;
    // The whole policy is compared, not single directives, so any widening of it has to be made
    // here too.
    EXPECT_EQ(policy, "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                      "script-src 'self'; connect-src 'self'");
}

}  // namespace
}  // namespace talven

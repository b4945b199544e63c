/*
 * Parses the release JSON into a ReleaseManifest and picks one package from it by platform key.
 * read_manifest checks types and required fields as it goes and stops at the first problem, so a
 * returned manifest is complete. It fills either `platforms` or `top_level`, and choose_package
 * relies on that to know where to look.
 */
#include "shell/update/manifest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace talven {
namespace {

using nlohmann::json;

// A text key: absent (or null) gives nothing; another type fails.
Result<std::optional<std::string>> optional_text(const json& object, const char* key, std::string_view where = {}) {
    // There are three outcomes for callers to tell apart: an error for a wrong type, an empty
    // optional for a missing or null key, and the text. An empty string counts as present.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) {
        if (where.empty()) return fail(fmt::format("invalid type: `{}` must be a string, not {}", key, it->type_name()));
        return fail(fmt::format("invalid type: `{}` of platform `{}` must be a string, not {}", key, where,
                                it->type_name()));
    }
    return std::optional<std::string>(it->get<std::string>());
}

// Both fields are required here, though optional_text lets them be absent; `name` serves only the
// error texts.
Result<ManifestPackage> read_platform(const std::string& name, const json& entry) {
    if (!entry.is_object())
        return fail(fmt::format("invalid type: platform `{}` must be an object, not {}", name, entry.type_name()));
    ManifestPackage p;
    // Each key is paired with the member it fills, so both go through the same checks.
    for (auto [key, into] : {std::pair{"url", &p.url}, std::pair{"signature", &p.signature}}) {
        auto text = optional_text(entry, key, name);
        if (!text) return fail(text.error());
        if (!*text) return fail(fmt::format("missing field `{}` in platform `{}`", key, name));
        *into = std::move(**text);
    }
    return p;
}

}  // namespace

Result<ReleaseManifest> read_manifest(std::string_view body) {
    // Tested before parsing because the JSON library would skip the mark silently and accept the
    // body.
    if (body.substr(0, 3) == "\xEF\xBB\xBF") return fail("the release JSON starts with a byte-order mark");
    json doc;
    // The parser reports malformed input by throwing; catching it here keeps the function's
    // failures in its Result.
    try {
        doc = json::parse(body);
    } catch (const json::exception& e) {
        return fail(e.what());  // the reader's own text of where and why
    }
    if (!doc.is_object()) return fail(fmt::format("invalid type: the release JSON must be an object, not {}", doc.type_name()));

    ReleaseManifest m;
    auto version = optional_text(doc, "version");
    if (!version) return fail(version.error());
    // "name" is consulted only when "version" is missing or null. A "version" of the wrong type
    // has already failed above.
    if (!*version) {
        version = optional_text(doc, "name");
        if (!version) return fail(version.error());
    }
    if (!*version) return fail("missing field `version`");
    // A tag such as "v1.4.0" is read as "1.4.0"; text that still is not a semantic version fails
    // the whole manifest.
    auto parsed = parse_semver(strip_leading_v(**version));
    if (!parsed) return fail(parsed.error());
    m.version = std::move(*parsed);

    auto notes = optional_text(doc, "notes");
    if (!notes) return fail(notes.error());
    m.notes = std::move(*notes);

    auto pub_date = optional_text(doc, "pub_date");
    if (!pub_date) return fail(pub_date.error());
    // The date is optional, but one that is present must parse. The original text is kept beside
    // the parsed time.
    if (*pub_date) {
        auto at = parse_rfc3339(**pub_date);
        if (!at) return fail(fmt::format("invalid value for `pub_date`: {}", at.error()));
        m.pub_date = *at;
        m.pub_date_text = std::move(*pub_date);
    }

    auto platforms = doc.find("platforms");
    if (platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return fail(fmt::format("invalid type: `platforms` must be an object, not {}", platforms->type_name()));
        std::vector<std::pair<std::string, ManifestPackage>> entries;
        // Every entry is checked, including those for other platforms, so one malformed entry
        // rejects the manifest.
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            auto entry = read_platform(it.key(), it.value());
            if (!entry) return fail(entry.error());
            entries.emplace_back(it.key(), std::move(*entry));
        }
        m.platforms = std::move(entries);
        // With "platforms" present, top-level "url" and "signature" are not even read. An empty
        // object counts as present too, and choose_package then finds nothing in it.
        return m;
    }

    // Without "platforms" these two fields become mandatory.
    auto url = optional_text(doc, "url");
    if (!url) return fail(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto signature = optional_text(doc, "signature");
    if (!signature) return fail(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    m.top_level = ManifestPackage{std::move(**url), std::move(**signature)};
    return m;
}

Result<ChosenPackage> choose_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
    if (!manifest.platforms) return ChosenPackage{manifest.top_level, ""};
    // The caller's order of keys wins over the manifest's. With keys "a" then "b", a manifest
    // holding both yields "a", and one holding only "b" yields "b"; the matched key is returned
    // with the package.
    for (const auto& key : keys)
        for (const auto& [name, package] : *manifest.platforms)
            if (name == key) return ChosenPackage{package, key};
    return fail(fmt::format("None of the fallback platforms `{}` were found in the response `platforms` object",
                            keys));
}

}  // namespace talven

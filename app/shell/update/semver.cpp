/*
 * Turns version text into a SemVer and back, and puts two versions in order. parse_semver eats the
 * text from the left: read_number takes each core number off the view, then read_identifiers
 * splits what follows "-" and "+". compare_semver walks the same fields from the most to the least
 * significant and stops at the first difference. No state is kept between calls, and text that
 * breaks a rule comes back as a failed Result with a message.
 */
#include "shell/update/semver.h"

#include <fmt/format.h>

namespace talven {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The loop alone would let an empty string through, hence the test at the end.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

std::string describe(std::string_view rest) {
    if (rest.empty()) return "end of input";
    return fmt::format("character '{}'", rest.front());
}

// One number of the version core; consumes it from `rest`.
Result<uint64_t> read_number(std::string_view& rest, const char* what) {
    size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) return fail(fmt::format("unexpected {} while parsing {} version number", describe(rest), what));
    // A lone "0" has n == 1 and passes; "01" is refused.
    if (n > 1 && rest[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", what));
    uint64_t value = 0;
    for (size_t i = 0; i < n; ++i) {
        uint64_t digit = static_cast<uint64_t>(rest[i] - '0');
        // Tests before multiplying, so the sum can't wrap. With value 1844674407370955161 a last
        // digit 5 just fits (it gives UINT64_MAX), while 6 lowers the bound to 1844674407370955160
        // and is refused.
        if (value > (UINT64_MAX - digit) / 10) return fail(fmt::format("{} version number is too large", what));
        value = value * 10 + digit;
    }
    rest.remove_prefix(n);
    return value;
}

// Splits at the dots and checks each part: "rc.1" gives "rc" and "1". Empty text, "rc." and "a..b"
// all fail on an empty part, so a bare "-" or "+" after the core is an error too.
Result<std::vector<std::string>> read_identifiers(std::string_view text, bool pre) {
    const char* what = pre ? "pre-release identifier" : "build metadata";
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t dot = text.find('.', start);
        std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return fail(fmt::format("empty identifier segment in {}", what));
        for (char c : part)
            if (!is_ident_char(c)) return fail(fmt::format("unexpected character '{}' in {}", c, what));
        // Holds for the pre-release only: there "01" fails, while "0" and "0a" pass. Build
        // metadata may keep its "01".
        if (pre && part.size() > 1 && part[0] == '0' && all_digits(part))
            return fail(fmt::format("invalid leading zero in {}", what));
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Compares digits as text, so an identifier too long for uint64_t still gets its place: "9" comes
// before "10" because it is shorter. The trim matters for build metadata, where leading zeros are
// allowed.
int compare_numeric_text(std::string_view a, std::string_view b) {
    // Without leading zeros the longer number is the greater one.
    auto trim = [](std::string_view s) {
        while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
        return s;
    };
    std::string_view ta = trim(a), tb = trim(b);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    if (int c = ta.compare(tb)) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // "01" after "1": any fixed order
    return 0;
}

// The first differing pair decides; "rc.2" comes before "rc.10" since 2 and 10 compare as numbers.
// If the shared part is equal, "rc" comes before "rc.1".
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        bool na = all_digits(a[i]), nb = all_digits(b[i]);
        int c = 0;
        if (na && nb) c = compare_numeric_text(a[i], b[i]);
        else if (na != nb) c = na ? -1 : 1;
        else c = a[i].compare(b[i]) < 0 ? -1 : (a[i] == b[i] ? 0 : 1);
        if (c) return c;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

int compare_number(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    const char* names[3] = {"major", "minor", "patch"};
    uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
    for (int i = 0; i < 3; ++i) {
        auto n = read_number(rest, names[i]);
        if (!n) return fail(n.error());
        *parts[i] = *n;
        if (i < 2) {
            if (rest.empty() || rest[0] != '.')
                return fail(fmt::format("unexpected {} after {} version number", describe(rest), names[i]));
            rest.remove_prefix(1);
        }
    }
    if (!rest.empty() && rest[0] != '-' && rest[0] != '+')
        return fail(fmt::format("unexpected {} after patch version number", describe(rest)));
    // The first "+" ends the pre-release. For "-rc.1+build.5" it is at 5, so the pre-release is
    // the 4 characters "rc.1" and the build "build.5". A second "+" lands in the build text and is
    // refused there.
    size_t plus = rest.find('+');
    if (!rest.empty() && rest[0] == '-') {
        auto pre = read_identifiers(rest.substr(1, plus == std::string_view::npos ? std::string_view::npos : plus - 1), true);
        if (!pre) return fail(pre.error());
        v.pre = std::move(*pre);
    }
    if (plus != std::string_view::npos) {
        auto build = read_identifiers(rest.substr(plus + 1), false);
        if (!build) return fail(build.error());
        v.build = std::move(*build);
    }
    return v;
}

// The result is a view into the caller's characters and must not outlive them. parse_semver
// doesn't call this itself and refuses "v1.2.3".
std::string_view strip_leading_v(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return text;
}

std::string to_string(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (size_t i = 0; i < v.pre.size(); ++i) out += (i ? "." : "-") + v.pre[i];
    for (size_t i = 0; i < v.build.size(); ++i) out += (i ? "." : "+") + v.build[i];
    return out;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (int c = compare_number(a.major, b.major)) return c;
    if (int c = compare_number(a.minor, b.minor)) return c;
    if (int c = compare_number(a.patch, b.patch)) return c;
    // A pre-release comes before the release itself.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (int c = compare_identifiers(a.pre, b.pre)) return c;
    // Build metadata breaks the last tie, so 1.2.3+2 is greater than 1.2.3+1 and operator== tells
    // them apart.
    return compare_identifiers(a.build, b.build);
}

}  // namespace talven

/*
 * Recognises a Debian package by its leading bytes, then has dpkg-deb print its name and version
 * for comparison with what the update promised. The byte test is cheap and looks at the archive's
 * start only; the fields come from a child process whose output is parsed line by line. A field
 * that was not printed stays empty and is turned down by the final comparison.
 */
#include "shell/update/deb_package.h"

#include <optional>

#include <fmt/format.h>

#include "platform/child_process.h"

namespace talven {

bool is_debian_package(std::string_view first_bytes) {
    // The size test comes first so that every later substr starts inside the view, which would
    // otherwise throw on short input.
    if (first_bytes.size() < DEB_HEAD_SIZE || first_bytes.substr(0, 8) != "!<arch>\n") return false;
    std::string_view name = first_bytes.substr(8, 16);
    constexpr std::string_view member = "debian-binary";
    if (name.substr(0, member.size()) != member) return false;
    // The name field has 16 bytes and the member name 13, so three remain: blanks, or a slash and
    // two blanks. A longer name such as "debian-binary2" leaves a digit and is refused.
    std::string_view rest = name.substr(member.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    if (rest.find_first_not_of(' ') != std::string_view::npos) return false;
    // A member header ends with the two bytes "`\n".
    return first_bytes.substr(8 + 58, 2) == "`\n";
}

Result<DebFields> read_deb_fields(const std::string& dpkg_deb, const std::string& path) {
    ChildCommand command;
    command.program = dpkg_deb;
    command.args = {"--field", path, "Package", "Version"};
    // Run by root for another user too: nothing of that user's environment.
    command.env = system_tool_env();
    command.out = ChildStream::Capture;
    command.err = ChildStream::Capture;
    auto ran = run_child(command);
    if (!ran) return fail(ran.error());
    if (!ran->succeeded()) {
        // The last line of the error output serves as the reason; the exit code stands in when
        // there is none.
        std::string why = last_line(ran->err);
        return fail(fmt::format("Couldn't read the update package's fields: {}",
                                why.empty() ? fmt::format("dpkg-deb ended with {}", ran->exit_code) : why));
    }
    DebFields fields;
    std::string_view text = ran->out;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed: find gives npos, line takes all that is
        // left, and the emptied text ends the loop.
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        // Gives nullopt for a line with another key, but an empty string for a key without a
        // value, so the two cases stay apart.
        auto value = [&](std::string_view key) -> std::optional<std::string> {
            if (line.substr(0, key.size()) != key) return std::nullopt;
            std::string_view v = line.substr(key.size());
            size_t start = v.find_first_not_of(' ');
            return std::string(start == std::string_view::npos ? std::string_view() : v.substr(start));
        };
        if (auto p = value("Package:")) fields.package = *p;
        if (auto v = value("Version:")) fields.version = *v;
    }
    return fields;
}

Result<void> check_deb_fields(const DebFields& fields, std::string_view name, std::string_view version) {
    if (fields.package != name)
        return fail(fmt::format("the update package is a package of {} instead of {}",
                                fields.package.empty() ? "no name" : fields.package, name));
    // Plain text comparison with no version ordering: "1.2.0" does not match "1.2".
    if (fields.version != version)
        return fail(fmt::format("the update package holds version {} instead of {}",
                                fields.version.empty() ? "none" : fields.version, version));
    return {};
}

}  // namespace talven

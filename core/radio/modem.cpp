// The modem's command-mode dialogues.
#include "radio/modem.h"

#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/result.h"
#include "base/white_space.h"

namespace talven {

namespace {

using SteadyClock = std::chrono::steady_clock;

void sleep_ms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The first complete line in `reply` that is neither empty nor a radio
// frame. The text after the last CR or LF may be half a word ("O" of "OK"),
// so it is not taken until its line ends.
std::optional<std::string> find_reply(std::string_view reply) {
    size_t start = 0;
    while (start < reply.size()) {
        size_t end = reply.find_first_of("\r\n", start);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view piece = trim_white_space(reply.substr(start, end - start));
        if (!piece.empty() && piece.front() != '{') return std::string(piece);
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ModemNetwork> parse_hex(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    ModemNetwork value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// Clears busy on every way out of a dialogue that set it.
struct BusyGuard {
    Link& link;
    ~BusyGuard() { link.busy.store(false); }
};

// Sets busy, keeps the guard time silent and sends the escape. On failure
// nothing more is sent (no "ATCN"); the caller's BusyGuard clears busy.
Result<void> enter_command_mode(Link& link, const ModemTimings& t) {
    // A write that was already under way when busy was set finishes before
    // the silence is counted; every later one sees busy under the writer
    // lock and sends nothing.
    { std::lock_guard wait_for_writer(link.writer_mu); }
    sleep_ms(t.guard_ms);
    auto escape = modem_command(link, "+++", t.escape_timeout_ms, t.poll_ms);
    if (!escape) return fail(escape.take_error());
    if (escape.value() != "OK")
        return fail(fmt::format("the modem didn't enter command mode (replied \"{}\")", escape.value()));
    return {};
}

}  // namespace

Result<std::string> modem_command(Link& link, std::string_view command, uint32_t timeout_ms, uint32_t poll_ms) {
    {
        std::lock_guard lock(link.reply_mu);
        link.reply.clear();
    }
    auto written = write_bytes(link, command);
    if (!written) return fail(written.error().text);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    while (SteadyClock::now() < deadline) {
        std::optional<std::string> reply;
        {
            std::lock_guard lock(link.reply_mu);
            reply = find_reply(link.reply);
        }
        if (reply) return std::move(*reply);
        sleep_ms(poll_ms);
    }
    return fail(fmt::format("no reply from the modem to {}", trim_white_space(command)));
}

std::optional<ModemNetwork> parse_network_reply(std::string_view reply) {
    std::string_view digits = reply;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (auto whole = parse_hex(digits)) return whole;
    // The "+" is taken only before a whole number: "+7 OK" has no digit at
    // its start.
    size_t run = 0;
    while (run < reply.size() && is_hex_digit(reply[run])) ++run;
    return parse_hex(reply.substr(0, run));
}

Result<ModemNetwork> read_network(Link& link, const ModemTimings& t) {
    if (link.busy.exchange(true)) return fail("the modem is already busy");
    Result<std::string> network = fail(std::string());
    {
        BusyGuard busy{link};
        if (auto entered = enter_command_mode(link, t); !entered) return fail(entered.take_error());
        network = modem_command(link, "ATHP\r", t.at_timeout_ms, t.poll_ms);
        (void)modem_command(link, "ATCN\r", t.at_timeout_ms, t.poll_ms);
    }
    if (!network) return fail(network.take_error());
    if (auto n = parse_network_reply(network.value())) return *n;
    return fail(fmt::format("unexpected reply \"{}\"", network.value()));
}

Result<void> program_network(Link& link, ModemNetwork n, const ModemTimings& t) {
    const std::string set_command = fmt::format("ATHP {}\r", n);
    if (link.busy.exchange(true)) return fail("the modem is already busy");
    BusyGuard busy{link};
    if (auto entered = enter_command_mode(link, t); !entered) return entered;

    struct Step {
        std::string command;
        std::string expected;
    };
    // The modem reads the network back in hexadecimal: the last step compares
    // the value, so a network above 9 written correctly is not failed.
    const std::string read_back = fmt::format("{:X}", n);
    const Step steps[] = {
        {"ATRE\r", "OK"}, {"ATDT 1\r", "OK"}, {"ATMK 1\r", "OK"}, {set_command, "OK"},
        {"ATWR\r", "OK"}, {"ATDT\r", "1"},    {"ATMK\r", "1"},    {"ATHP\r", read_back},
    };
    Result<void> outcome;
    for (const Step& step : steps) {
        auto reply = modem_command(link, step.command, t.at_timeout_ms, t.poll_ms);
        if (!reply) {
            outcome = fail(reply.take_error());
            break;
        }
        const bool network_step = &step == &steps[std::size(steps) - 1];
        const bool matches = network_step ? parse_network_reply(reply.value()) == n
                                          : equal_ignoring_ascii_case(reply.value(), step.expected);
        if (!matches) {
            outcome = fail(fmt::format("{} replied \"{}\", expected \"{}\"", trim_white_space(step.command),
                                       reply.value(), step.expected));
            break;
        }
    }
    (void)modem_command(link, "ATCN\r", t.at_timeout_ms, t.poll_ms);
    return outcome;
}

}  // namespace talven

// The simulated modem: command mode, poll and clock-sync answers, ticker.
#include "radio/sim.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "radio/protocol.h"
#include "base/white_space.h"

namespace talven {

namespace {

const uint8_t NOISE[] = {0x00, 0x7F, 0x7E, 0x0D, 0x0A};

// An unsigned decimal number filling the whole text: an optional "+", then
// one or more digits, within the type's range.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    // Only one "+" is taken off, so "++5" still fails below, as does "-5": from_chars takes no
    // sign for an unsigned type.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, 10);
    // Both checks are needed: "12x" converts to 12 but stops before the end, and 4294967296 as a
    // uint32_t sets ec to out of range.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// An ordinary decimal number (optional sign, digits with an optional
// fraction, optional exponent) filling the whole text; infinities and NaN
// are not taken.
std::optional<double> parse_decimal(std::string_view s) {
    // from_chars does not accept a leading "+", so it is removed here. It stays when another sign
    // follows, so that "+-5" is refused below and not read as -5.
    if (s.size() >= 2 && s.front() == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    // from_chars would take "inf" and "nan", so the first character after a minus must be a digit
    // or a point. A lone "-" is compared as itself and refused.
    char first = s.front() == '-' && s.size() > 1 ? s[1] : s.front();
    if (!(std::isdigit(static_cast<unsigned char>(first)) || first == '.')) return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Whole seconds and ten-thousandths of a non-negative value, the fraction
// rounded half away from zero and carried into the seconds at 10,000.
struct SecondsAndFraction {
    double seconds;  // a whole number
    int fraction;    // 0..9999
};

// Needs a finite, non-negative t; both callers clamp it first, since the cast of a NaN to int
// would be undefined.
SecondsAndFraction split_seconds(double t) {
    double s = std::floor(t);
    double f = std::round((t - s) * 10000.0);
    // 59.99996 leaves 9999.6, which rounds to 10000. Carried, it becomes 60 seconds and 0; without
    // this the fraction would print with five digits.
    if (f >= 10000.0) {
        s += 1.0;
        f = 0.0;
    }
    return {s, static_cast<int>(f)};
}

void append_text(std::deque<uint8_t>& q, std::string_view text) { q.insert(q.end(), text.begin(), text.end()); }

void append_framed(std::deque<uint8_t>& q, const std::string& line) { append_text(q, build_frame(line)); }

// Reads only the clock and the zone, not the state, so sim_tick can call it before it takes
// Sim::mu.
double local_time_of_day(const Sim& sim) {
    LocalDateTime t = sim.zone->to_local(sim.clock->now_us());
    return t.hour * 3600.0 + t.minute * 60.0 + t.second + static_cast<double>(t.micros) / 1e6;
}

// The pointer leads into state.devices, so it holds only while Sim::mu is held and no device is
// added or removed.
SimDevice* find_device(SimState& state, uint32_t number) {
    for (auto& d : state.devices)
        if (d.number == number) return &d;
    return nullptr;
}

// Each command gets an answer: one that is not known gets "OK", and so does "ATHP x", which leaves
// the network as it was.
std::string answer_command(SimState& state, std::string_view cmd) {
    if (cmd == "ATCN") {
        // process looks at this flag again after the answer, so the bytes behind this command are
        // taken as frames, or searched for the next "+++".
        state.command_mode = false;
        return "OK";
    }
    if (cmd == "ATHP") return fmt::format("{:X}", state.network);
    if (cmd == "ATDT" || cmd == "ATMK") return "1";
    if (cmd.substr(0, 5) == "ATHP " && cmd.size() > 5) {
        if (auto n = parse_unsigned<uint32_t>(trim_white_space(cmd.substr(5)))) state.network = *n;
        return "OK";
    }
    return "OK";
}

// The arguments are a timer number and the first record wanted. At the start "1 2" gives records 2
// and 3 of timer 1, "1 4" gives "AK 1", and "2 1" gives the battery line, then "AK 2". Malformed
// arguments or an unknown timer get no answer at all.
std::vector<std::string> answer_poll(SimState& state, std::string_view args) {
    auto words = split_white_space(args);
    if (words.size() < 2) return {};
    auto number = parse_unsigned<uint32_t>(words[0]);
    auto first = parse_unsigned<uint64_t>(words[1]);
    if (!number || !first) return {};
    // Record numbers start at 1, so 0 means from the first one; left at 0, r - 1 below would wrap
    // around and index outside the vector.
    uint64_t from = *first == 0 ? 1 : *first;
    SimDevice* dev = find_device(state, *number);
    if (!dev) return {};
    std::vector<std::string> lines;
    if (dev->low_battery) lines.push_back(fmt::format("TX {}: Low Battery", dev->number));
    if (dev->records.size() >= from) {
        for (uint64_t r = from; r <= dev->records.size(); ++r) {
            const SimRecord& rec = dev->records[r - 1];
            lines.push_back(fmt::format("{}\t{}\t1\t1\t{}\t{}\t{}\t{}", dev->number, r, rec.channel,
                                        rec.record_type, rec.bib, sim_record_time_text(rec.time)));
        }
    } else {
        lines.push_back(fmt::format("AK {}", dev->number));
    }
    return lines;
}

// A timer sets its clock to a time of day: it moves the nearer way round the
// clock, so a sync that names 00:00:00.01 at 23:59:59.99 is 0.02 s, not a day
// back.
double time_of_day_difference(double to, double from) {
    // fmod keeps the sign and leaves less than one day either way, so a single correction is
    // enough. The result lies in [-43200, 43200): exactly half a day comes out as -43200.
    double a = std::fmod(to - from, 86400.0);
    if (a >= 43200.0) a -= 86400.0;
    else if (a < -43200.0) a += 86400.0;
    return a;
}

// Takes "H:M:S" with an optional fraction and sets every timer to it. At the start, a sync naming
// the current local time moves timer 1 by 30000 s and answers "SY-1:   8:20:00.0000".
std::vector<std::string> answer_sync(Sim& sim, std::string_view arg) {
    size_t dot = arg.find('.');
    std::string_view clock_part = arg.substr(0, dot);
    std::string fraction = dot == std::string_view::npos ? std::string("0") : std::string(arg.substr(dot + 1));
    std::vector<double> parts;
    size_t start = 0;
    while (true) {
        size_t colon = clock_part.find(':', start);
        // With no colon left, colon - start is still larger than the rest, so substr takes all of
        // it. A part that does not parse is left out: "12::30" yields two and fails the count
        // below.
        if (auto v = parse_decimal(clock_part.substr(start, colon - start))) parts.push_back(*v);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    if (parts.size() != 3) return {};
    auto f = parse_decimal("0." + fraction);
    if (!f) return {};
    double target = parts[0] * 3600.0 + parts[1] * 60.0 + parts[2] + *f;
    // Read once before the loop, so that all timers are set against the same instant.
    double now = local_time_of_day(sim);
    std::vector<std::string> lines;
    for (auto& dev : sim.state.devices) {
        double a = time_of_day_difference(target, now + dev.clock_offset);
        dev.clock_offset += a;
        // The stored times move with the clock, so each keeps its distance to it. Timer 1's 3600.5
        // at offset -30000 becomes 33600.5 at offset 0; both mean 33600.5 in local time.
        for (auto& rec : dev.records) rec.time += a;
        lines.push_back(fmt::format("SY-{}:   {}", dev.number, sim_adjustment_text(a)));
    }
    return lines;
}

void handle_line(Sim& sim, const std::vector<uint8_t>& line) {
    auto frame = parse_frame(line.data(), line.size());
    if (!frame) return;
    std::string payload;
    // The tab-separated fields are put back into one text, because the prefix and its arguments
    // are read from the whole payload.
    for (size_t i = 0; i < frame->fields.size(); ++i) {
        if (i) payload += '\t';
        payload += frame->fields[i];
    }
    std::vector<std::string> answers;
    std::string_view p = payload;
    // p and the arguments are views into payload, which must live until the answers are built.
    // Another prefix leaves answers empty, so nothing is queued.
    if (p.substr(0, 3) == "TK ") answers = answer_poll(sim.state, p.substr(3));
    else if (p.substr(0, 3) == "SY ") answers = answer_sync(sim, p.substr(3));
    for (const auto& a : answers) append_framed(sim.state.to_app, a);
}

// Runs under sim.mu.
void process(Sim& sim) {
    SimState& st = sim.state;
    auto& in = st.from_app;
    // Ends by break only outside command mode with no "+++" left. The frame loop below therefore
    // never sees the bytes of a command.
    while (true) {
        if (!st.command_mode) {
            static constexpr uint8_t ESC[] = {'+', '+', '+'};
            // from_app still holds the tail of earlier writes, so an escape split over two writes
            // is found once its last "+" arrives.
            auto it = std::search(in.begin(), in.end(), std::begin(ESC), std::end(ESC));
            if (it == in.end()) break;
            // Everything in front of the escape goes with it, complete frames included.
            in.erase(in.begin(), it + 3);
            st.command_mode = true;
            append_text(st.to_app, "OK\r");
            continue;
        }
        auto cr = std::find(in.begin(), in.end(), uint8_t{0x0D});
        // A command without its CR waits for a later write. This must return, not break, or the
        // frame loop could consume it.
        if (cr == in.end()) return;
        // Compared as bytes: invalid UTF-8 never matches a command nor counts
        // as white space, so decoding it first would change no answer.
        std::string text(in.begin(), cr);
        in.erase(in.begin(), cr + 1);
        std::string answer = answer_command(st, trim_white_space(text));
        append_text(st.to_app, answer);
        append_text(st.to_app, "\r");
    }
    // Outside command mode: one frame per CR LF line.
    while (true) {
        // A CR at the very end is no match yet; it stays queued until a later write brings its LF.
        auto it = std::adjacent_find(in.begin(), in.end(),
                                     [](uint8_t a, uint8_t b) { return a == 0x0D && b == 0x0A; });
        if (it == in.end()) return;
        std::vector<uint8_t> line(in.begin(), it + 2);
        in.erase(in.begin(), it + 2);
        handle_line(sim, line);
    }
}

}  // namespace

SimRecord sim_record(std::string bib, double time) { return SimRecord{"1", "0", std::move(bib), time}; }

std::shared_ptr<Sim> make_sim(std::shared_ptr<Clock> clock, std::shared_ptr<const Zone> zone) {
    auto sim = std::make_shared<Sim>();
    sim->clock = clock ? std::move(clock) : system_clock();
    sim->zone = zone ? std::move(zone) : Zone::local();
    SimDevice first;
    first.number = 1;
    // Negative means behind local time: the first record's 3600.5 on this clock is 33600.5 in
    // local time.
    first.clock_offset = -30000.0;
    first.records = {sim_record("12", 3600.5), sim_record("13", 3610.25), sim_record("14", 3622.0)};
    SimDevice second;
    second.number = 2;
    second.clock_offset = -29000.0;
    second.low_battery = true;
    sim->state.devices = {std::move(first), std::move(second)};
    sim->state.network = 7;
    return sim;
}

namespace {

// Up to SIM_READ_MAX_BYTES from the front of the queue; the caller holds Sim::mu.
size_t take_bytes(std::deque<uint8_t>& q, uint8_t* buf, size_t len) {
    // A reader has to join pieces: with 70 bytes queued and a large enough buffer, three reads
    // return 32, 32 and 6.
    size_t n = std::min({q.size(), len, SIM_READ_MAX_BYTES});
    std::copy_n(q.begin(), n, buf);
    q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

}  // namespace

IoResult<size_t> SimPort::read(uint8_t* buf, size_t len) { return sim_read(*sim_, buf, len); }

IoResult<size_t> SimPort::read_blocking(uint8_t* buf, size_t len) {
    std::unique_lock lock(sim_->mu);
    auto& q = sim_->state.to_app;
    // bytes_ready is shared by all handles while interrupted_ belongs to this one, so a wake-up
    // meant for another handle only leads back to sleep.
    sim_->bytes_ready.wait(lock, [&] { return !q.empty() || interrupted_; });
    // Queued bytes go before an interrupt. The flag then stays set and is reported by the next
    // call that finds the queue empty; clearing it there makes one interrupt end one wait.
    if (q.empty()) {
        interrupted_ = false;
        return io_fail(IoErrorKind::Interrupted, "interrupted");
    }
    return take_bytes(q, buf, len);
}

// Must be called on the handle that reads, as the flag is not shared with the writing half.
void SimPort::interrupt() {
    {
        // Set under the lock, so a reader cannot test the flag, miss this change and then sleep
        // through the notification.
        std::lock_guard lock(sim_->mu);
        interrupted_ = true;
    }
    sim_->bytes_ready.notify_all();
}

size_t SimPort::queued() {
    std::lock_guard lock(sim_->mu);
    return sim_->state.to_app.size();
}

IoResult<size_t> SimPort::write(const uint8_t* data, size_t len) { return sim_write(*sim_, data, len); }

// Opening resets nothing in the simulator: command mode, network, records and half-written input
// stay as earlier handles left them.
IoResult<PortHalves> open_sim_port(const std::shared_ptr<Sim>& sim, const std::string& /*name*/) {
    {
        std::lock_guard lock(sim->mu);
        sim->state.to_app.insert(sim->state.to_app.end(), std::begin(NOISE), std::end(NOISE));
    }
    sim->bytes_ready.notify_all();
    PortHalves halves;
    halves.reader = std::make_unique<SimPort>(sim);
    halves.writer = std::make_unique<SimPort>(sim);
    return halves;
}

PortOpener sim_port_opener(std::shared_ptr<Sim> sim) {
    // The captured pointer keeps the simulator alive as long as the opener exists, and each
    // SimPort holds its own.
    return std::make_shared<std::function<IoResult<PortHalves>(const std::string&)>>(
        [sim = std::move(sim)](const std::string& name) { return open_sim_port(sim, name); });
}

IoResult<size_t> sim_read(Sim& sim, uint8_t* buf, size_t len) {
    std::unique_lock lock(sim.mu);
    auto& q = sim.state.to_app;
    // The wait releases the lock, so writers can queue bytes meanwhile. interrupted_ is not looked
    // at: an interrupt does not shorten this wait.
    if (!sim.bytes_ready.wait_for(lock, std::chrono::milliseconds(SIM_READ_TIMEOUT_MS), [&] { return !q.empty(); }))
        return io_fail(IoErrorKind::TimedOut, "timed out");
    return take_bytes(q, buf, len);
}

size_t sim_write(Sim& sim, const uint8_t* data, size_t len) {
    bool answered = false;
    {
        std::lock_guard lock(sim.mu);
        size_t before = sim.state.to_app.size();
        sim.state.from_app.insert(sim.state.from_app.end(), data, data + len);
        process(sim);
        // process only appends to to_app and no reader can take bytes under the lock, so a changed
        // size means an answer was queued.
        answered = sim.state.to_app.size() != before;
    }
    if (answered) sim.bytes_ready.notify_all();
    return len;
}

// With w = 100 timer 1 gets bib 101 on channel "2"; with w = 101 timer 2 gets bib 102 on channel
// "1". No reader is woken, since a record is sent only when polled.
void sim_tick(Sim& sim, uint32_t w) {
    uint32_t number = w % 3 == 2 ? 2 : 1;
    std::string channel = w % 2 == 1 ? "1" : "2";
    // Widened before adding, so the largest w gives 4294967296 and not 0.
    std::string bib = fmt::format("{}", static_cast<uint64_t>(w) + 1);
    double now = local_time_of_day(sim);
    std::lock_guard lock(sim.mu);
    if (SimDevice* dev = find_device(sim.state, number))
        dev->records.push_back(SimRecord{channel, "0", std::move(bib), now + dev->clock_offset});
}

void sim_ticker(std::shared_ptr<Sim> sim, std::function<bool()> keep_running) {
    uint32_t w = SIM_FIRST_TICK_COUNTER;
    // Asked only here: if it turns false during the sleep, that tick is still made.
    while (!keep_running || keep_running()) {
        sim->clock->sleep_ms(SIM_TICK_MS);
        try {
            sim_tick(*sim, w);
        } catch (...) {
            // Out of memory for one time: the next tick tries again.
        }
        // Counts on after a failed tick too, so that tick's bib is left out and not used later.
        ++w;
    }
}

std::string sim_record_time_text(double t) {
    if (!(t > 0) || !std::isfinite(t)) t = 0;  // NaN and below 0 count as 0
    auto [s, f] = split_seconds(t);
    // Wrapped after the rounding, so 86399.99996 prints as 00:00:00.0000 and not as 24:00:00.0000.
    auto day = static_cast<int64_t>(std::fmod(s, 86400.0));
    return fmt::format("{:02}:{:02}:{:02}.{:04}", day / 3600, day / 60 % 60, day % 60, f);
}

std::string sim_adjustment_text(double a) {
    const char* sign = a < 0 ? "-" : "";
    double m = std::fabs(a);
    if (!std::isfinite(m)) m = 0;
    auto [s, f] = split_seconds(m);
    // Minutes and seconds come from the rest within the hour, the hours from the whole: -30000.5
    // leaves 1200 s here and prints as "-8:20:00.5000".
    auto in_hour = static_cast<int64_t>(std::fmod(s, 3600.0));
    // An int64_t ends near 9.22e18, and casting a larger double is undefined, so such values are
    // divided and printed as doubles.
    std::string hours = s < 9.0e18 ? fmt::format("{}", static_cast<int64_t>(s) / 3600)
                                   : fmt::format("{:.0f}", std::floor(s / 3600.0));
    return fmt::format("{}{}:{:02}:{:02}.{:04}", sign, hours, in_hour / 60, in_hour % 60, f);
}

}  // namespace talven

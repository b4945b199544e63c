/*
 * Reads a date-time strictly left to right and turns it into a UTC instant plus the offset as
 * written. Reader holds the unread text: its methods consume the fixed parts, while parse_rfc3339
 * looks at the same view directly where there is a choice, as with the fraction or the offset.
 * Each field is range-checked as soon as it is read, and the first error ends the parse.
 */
#include "shell/update/rfc3339.h"

#include <fmt/format.h>

#include "base/clock.h"

namespace talven {
namespace {

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Needs m from 1 to 12, as it indexes the table; the parser checks the month before calling.
int days_in_month(int64_t y, int m) {
    static const int DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : DAYS[m - 1];
}

class Reader {
public:
    explicit Reader(std::string_view text) : rest_(text) {}

    // Takes exactly n digits and consumes nothing on failure. Surplus digits are caught by the
    // next step: "12026-" reads as 1202, then expect meets '6' instead of '-'.
    Result<int> digits(size_t n, const char* what) {
        if (rest_.size() < n) return fail(fmt::format("premature end of input in the {}", what));
        int value = 0;
        for (size_t i = 0; i < n; ++i) {
            char c = rest_[i];
            if (c < '0' || c > '9') return fail(fmt::format("invalid character in the {}", what));
            value = value * 10 + (c - '0');
        }
        rest_.remove_prefix(n);
        return value;
    }
    Result<void> expect(char c, const char* after) {
        if (rest_.empty()) return fail(fmt::format("premature end of input after the {}", after));
        if (rest_[0] != c) return fail(fmt::format("expected '{}' after the {}", c, after));
        rest_.remove_prefix(1);
        return {};
    }
    std::string_view& rest() { return rest_; }

private:
    std::string_view rest_;
};

// Expands to several statements and declares its variable in the enclosing scope, so it cannot be
// the body of an if without braces.
#define TRY_ASSIGN(var, expr)                   \
    auto var##_r = (expr);                      \
    if (!var##_r) return fail(var##_r.error()); \
    auto var = *var##_r
#define TRY(expr)                               \
    do {                                        \
        auto r_ = (expr);                       \
        if (!r_) return fail(r_.error());       \
    } while (0)

}  // namespace

Result<Rfc3339Time> parse_rfc3339(std::string_view text) {
    Reader in(text);
    TRY_ASSIGN(year, in.digits(4, "year"));
    TRY(in.expect('-', "year"));
    TRY_ASSIGN(month, in.digits(2, "month"));
    if (month < 1 || month > 12) return fail("the month is out of range");
    TRY(in.expect('-', "month"));
    TRY_ASSIGN(day, in.digits(2, "day"));
    if (day < 1 || day > days_in_month(year, month)) return fail("the day is out of range");
    // A reference, not a copy: what is removed here also moves the Reader on for the next digits
    // call.
    std::string_view& rest = in.rest();
    if (rest.empty()) return fail("premature end of input after the day");
    if (rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') return fail("expected 'T' after the day");
    rest.remove_prefix(1);
    TRY_ASSIGN(hour, in.digits(2, "hour"));
    if (hour > 23) return fail("the hour is out of range");
    TRY(in.expect(':', "hour"));
    TRY_ASSIGN(minute, in.digits(2, "minute"));
    if (minute > 59) return fail("the minute is out of range");
    TRY(in.expect(':', "minute"));
    TRY_ASSIGN(second, in.digits(2, "second"));
    if (second > 60) return fail("the second is out of range");

    uint32_t nanos = 0;
    if (!rest.empty() && rest[0] == '.') {
        rest.remove_prefix(1);
        size_t n = 0;
        // The weight of the first fraction digit: ".5" gives 5 * 100000000 = 500000000 ns. The
        // ninth digit weighs 1, and from the tenth on the weight is 0.
        uint32_t scale = 100000000;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            nanos += static_cast<uint32_t>(rest[n] - '0') * scale;  // digits past nanoseconds add nothing
            scale /= 10;
            ++n;
        }
        if (n == 0) return fail("expected a digit after the decimal point");
        rest.remove_prefix(n);
    }

    int offset = 0;
    if (rest.empty()) return fail("premature end of input: the offset is missing");
    if (rest[0] == 'Z' || rest[0] == 'z') {
        rest.remove_prefix(1);
    } else if (rest[0] == '+' || rest[0] == '-') {
        // The sign covers hours and minutes together: "-05:30" becomes -(5 * 60 + 30) = -330.
        int sign = rest[0] == '-' ? -1 : 1;
        rest.remove_prefix(1);
        TRY_ASSIGN(oh, in.digits(2, "offset hour"));
        if (oh > 23) return fail("the offset hour is out of range");
        TRY(in.expect(':', "offset hour"));
        TRY_ASSIGN(om, in.digits(2, "offset minute"));
        if (om > 59) return fail("the offset minute is out of range");
        offset = sign * (oh * 60 + om);
    } else {
        return fail("invalid character in the offset");
    }
    if (!rest.empty()) return fail("trailing input after the offset");

    Rfc3339Time t;
    // A leap second reads as the next second's instant.
    const LocalDate date{year, static_cast<unsigned>(month), static_cast<unsigned>(day)};
    // The offset is subtracted to reach UTC: 10:30 at +01:00 is 37800 - 3600 = 34200 seconds into
    // the day, or 09:30Z. With a negative offset this adds time and may pass into the next day.
    t.unix_seconds =
        days_from_civil(date) * 86400 + hour * 3600 + minute * 60 + second - static_cast<int64_t>(offset) * 60;
    t.nanoseconds = nanos;
    t.offset_minutes = offset;
    return t;
}

}  // namespace talven

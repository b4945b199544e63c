/*
 * Turns settings, devices, records and purged keys into compact JSON text and back. The writing
 * half appends keys in a fixed order to one string, with append_json_string doing the escaping.
 * The reading half is a recursive descent: a parse function makes a Reader over the text, the
 * Reader walks objects and lists, and a schema struct such as RecordSpec tells it which key fills
 * which member. Reads return false at a fault and their callers pass that straight up, so a failed
 * parse yields one error text with its position instead of a partly filled value.
 */
#include "store/store_json.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/utf8.h"

namespace talven {

namespace {

// Goes through std::to_chars, which ignores the locale, so no digit grouping can slip into the
// file.
template <class Int>
void append_int(std::string& out, Int v) {
    // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
    // room and its error code needs no look. It writes no terminator; r.ptr marks the end.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// An absent value becomes null and an empty string becomes "", so opt_text can tell the two apart
// when the file is read back.
void append_opt_string(std::string& out, const std::optional<std::string>& v) {
    if (v) append_json_string(out, *v);
    else out += "null";
}

template <class Int>
void append_opt_int(std::string& out, const std::optional<Int>& v) {
    if (v) append_int(out, *v);
    else out += "null";
}

// The first seven keys are written even when their value is absent, as null. Key order is part of
// the file's exact bytes, and it follows DeviceSpec::KEYS so that find_key hits on its first
// comparison.
void append_device(std::string& out, const Device& d) {
    out += "{\"deviceNum\":";
    append_int(out, d.deviceNum);
    out += ",\"deviceID\":";
    append_opt_string(out, d.deviceID);
    out += ",\"lastRecord\":";
    append_opt_int(out, d.lastRecord);
    out += ",\"lastTime\":";
    append_opt_string(out, d.lastTime);
    out += ",\"lastDay\":";
    append_opt_string(out, d.lastDay);
    out += ",\"syncTime\":";
    append_opt_string(out, d.syncTime);
    out += ",\"syncAt\":";
    append_opt_int(out, d.syncAt);
    // Written only when set, so a file without them stays as it was.
    const auto append_if_set = [&](const char* key, const auto& v) {
        // The key goes out unescaped below, which holds because the callers pass plain literals. A
        // device with number 3 and highestRecord 40 ends in "syncAt":null,"highestRecord":40} and
        // carries none of the earlierSync keys.
        if (!v) return;
        out += ",\"";
        out += key;
        out += "\":";
        append_int(out, *v);
    };
    append_if_set("highestRecord", d.highestRecord);
    append_if_set("earlierSyncAt", d.earlierSyncAt);
    append_if_set("earlierSyncUntil", d.earlierSyncUntil);
    append_if_set("earlierSyncRecord", d.earlierSyncRecord);
    out += '}';
}

// ---------------------------------------------------------------------------
// The strict reader: one pass over the text, no tree. The first fault stops
// it; its message and position make the error text.

constexpr int MAX_DEPTH = 128;


// What number() found. magnitude leaves out the sign and, for a number with a fraction or
// exponent, covers only the integer part; once overflow is set it means nothing. raw views the
// source text, sign included, for error messages.
struct Number {
    bool negative = false;
    bool integral = true;
    bool overflow = false;
    uint64_t magnitude = 0;
    std::string_view raw;
};

// A cursor over text it does not own: the caller's text must outlive it. Methods that read a value
// leave p_ just behind it on success. On failure they have set the message and position and return
// false; the caller must then return at once, because depth_ is not unwound and a further failure
// would overwrite the first message. The text need not end in a NUL, so p_ is compared with e_
// before it is dereferenced.
class Reader {
public:
    explicit Reader(std::string_view text) : b_(text.data()), p_(text.data()), e_(text.data() + text.size()) {}

    std::string error_text() const {
        size_t line = 1;
        const char* line_start = b_;
        for (const char* q = b_; q < err_pos_; ++q) {
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        }
        return fmt::format("{} at line {} column {}", msg_, line, err_pos_ - line_start);
    }

    void ws() {
        while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Fails unless only white space is left.
    bool end() {
        // list() and entry() stop at their own closing bracket, so without this check text behind
        // it would go unnoticed: "[] x" parses as an empty list and fails here at column 4.
        ws();
        if (p_ != e_) return fail_here("trailing characters");
        return true;
    }

    // --- failures ----------------------------------------------------------

    bool fail_at(const char* pos, std::string msg) {
        msg_ = std::move(msg);
        err_pos_ = pos;
        return false;
    }
    // The offending byte counts as read.
    bool fail_here(std::string msg) { return fail_at(p_ < e_ ? p_ + 1 : e_, std::move(msg)); }
    // The position is the end of the text, wherever the unfinished value began.
    bool fail_eof(const char* what) { return fail_at(e_, fmt::format("EOF while parsing {}", what)); }

    // Names the value found where `expected` belongs, reading past it.
    bool type_error(std::string_view expected) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        switch (*p_) {
            case '"': {
                std::string_view s;
                if (!str(s)) return false;
                // Escaped again for the message, so a line break or control character in the value
                // cannot break up the error text.
                std::string quoted;
                append_json_string(quoted, s);
                return fail_at(p_, fmt::format("invalid type: string {}, expected {}", quoted, expected));
            }
            case 't':
            case 'f': {
                bool b = *p_ == 't';
                if (!literal(b ? "true" : "false")) return false;
                return fail_at(p_, fmt::format("invalid type: boolean `{}`, expected {}", b, expected));
            }
            case 'n':
                if (!literal("null")) return false;
                return fail_at(p_, fmt::format("invalid type: null, expected {}", expected));
            case '{': return fail_here(fmt::format("invalid type: map, expected {}", expected));
            case '[': return fail_here(fmt::format("invalid type: sequence, expected {}", expected));
            default: break;
        }
        if (*p_ == '-' || is_ascii_digit(*p_)) {
            Number n;
            if (!number(n)) return false;
            return fail_at(p_, fmt::format("invalid type: {} `{}`, expected {}",
                                           n.integral ? "integer" : "floating point", n.raw, expected));
        }
        return fail_here("expected value");
    }

    // --- tokens ------------------------------------------------------------

    bool literal(std::string_view word) {
        // What follows the word is not looked at: for "nullx" this succeeds, and the x is refused
        // by whichever of next_or_close or end comes next.
        for (char c : word) {
            if (p_ >= e_) return fail_eof("a value");
            if (*p_ != c) return fail_here("expected ident");
            ++p_;
        }
        return true;
    }

    // A JSON string at p_ (which holds the opening quote). The view points
    // into the text when there is no escape, else into scratch_ (valid until
    // the next string is read). The text was checked as UTF-8 beforehand.
    bool str(std::string_view& out) {
        // Two passes: the first only scans and covers strings without escapes at no copying cost,
        // the second takes over in scratch_ from the first special byte. Since the view may point
        // into scratch_, callers copy or compare it before they read another string.
        ++p_;
        const char* start = p_;
        while (p_ < e_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            // A control character leaves the loop too; the second loop reports it. If the text
            // simply ran out, the second loop is not entered and the end-of-text failure follows.
            if (c == '\\' || c < 0x20) break;
            ++p_;
        }
        // Keeps the part already scanned and drops whatever an earlier string left in the buffer.
        scratch_.assign(start, p_);
        while (p_ < e_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                out = scratch_;
                return true;
            }
            if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                // Plain bytes up to the next quote, escape or control character are copied in one
                // append rather than one by one.
                const char* run = p_;
                while (p_ < e_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
                scratch_.append(run, p_);
                continue;
            }
            ++p_;
            // A backslash as the very last byte is a cut-off string, not a bad escape.
            if (p_ >= e_) break;
            char esc = *p_;
            switch (esc) {
                case '"': scratch_ += '"'; break;
                case '\\': scratch_ += '\\'; break;
                case '/': scratch_ += '/'; break;
                case 'b': scratch_ += '\b'; break;
                case 'f': scratch_ += '\f'; break;
                case 'n': scratch_ += '\n'; break;
                case 'r': scratch_ += '\r'; break;
                case 't': scratch_ += '\t'; break;
                case 'u':
                    if (!unicode_escape()) return false;
                    continue;  // unicode_escape leaves p_ past the escape
                default: return fail_here("invalid escape");
            }
            ++p_;
        }
        return fail_eof("a string");
    }

    // p_ at the 'u' of "\u"; reads the four hex digits (and the low half of a
    // surrogate pair) and appends the UTF-8 bytes.
    bool unicode_escape() {
        uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (e_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                // Tells text that ends before the second escape could start from text that goes on
                // with something else.
                if (p_ >= e_ || (p_[0] == '\\' && e_ - p_ < 2)) return fail_eof("a string");
                return fail_here("lone leading surrogate in hex escape");
            }
            // Steps from the backslash to the 'u', where hex4 expects to begin.
            ++p_;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low half with no high half before it names no character and has no valid UTF-8
            // form.
            return fail_at(p_, "invalid unicode code point");
        }
        // One to four bytes by the size of cp: E9 is below 0x800 and becomes C3 A9.
        if (cp < 0x80) {
            scratch_ += static_cast<char>(cp);
        } else if (cp < 0x800) {
            scratch_ += static_cast<char>(0xC0 | (cp >> 6));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            scratch_ += static_cast<char>(0xE0 | (cp >> 12));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            scratch_ += static_cast<char>(0xF0 | (cp >> 18));
            scratch_ += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            scratch_ += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            scratch_ += static_cast<char>(0x80 | (cp & 0x3F));
        }
        return true;
    }

    // p_ at the 'u'; leaves p_ after the fourth digit.
    bool hex4(uint32_t& cp) {
        // cp must come in as 0, because each digit is shifted in from the right: "00e9" runs
        // through 0, 0, 0xE and ends at 0xE9.
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
            if (p_ >= e_) return fail_eof("a string");
            char c = *p_;
            const int d = hex_digit_value(c);
            if (d < 0) return fail_here("invalid escape");
            cp = cp * 16 + static_cast<uint32_t>(d);
        }
        return true;
    }

    // A JSON number by the strict grammar; integers are accumulated, the
    // rest only checked.
    bool number(Number& n) {
        // The caller has seen a '-' or a digit at p_, so the first byte may be read unchecked. n
        // must be freshly made, as flags are only ever set here, not cleared.
        const char* start = p_;
        if (*p_ == '-') {
            n.negative = true;
            ++p_;
        }
        if (p_ >= e_) return fail_eof("a value");
        // A zero must stand alone before the fraction: 0, -0 and 0.5 pass, 01 does not.
        if (*p_ == '0') {
            ++p_;
            if (p_ < e_ && is_ascii_digit(*p_)) return fail_here("invalid number");
        } else if (is_ascii_digit(*p_)) {
            while (p_ < e_ && is_ascii_digit(*p_)) {
                uint64_t d = static_cast<uint64_t>(*p_ - '0');
                // The test comes before the multiplication, so nothing wraps. With magnitude
                // 1844674407370955161 a next digit 5 still fits and gives the largest uint64_t,
                // while a 6 sets overflow. Reading goes on either way, so that raw holds the whole
                // number for the message.
                if (n.magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) n.overflow = true;
                else n.magnitude = n.magnitude * 10 + d;
                ++p_;
            }
        } else {
            return fail_here("invalid number");
        }
        if (p_ < e_ && *p_ == '.') {
            n.integral = false;
            ++p_;
            if (!digits()) return false;
        }
        if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
            // One fraction or exponent is enough to make the number non-integral, whatever its
            // value: 5.0 and 1e3 are both refused where an integer belongs.
            n.integral = false;
            ++p_;
            if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        n.raw = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
    }

    // At least one digit must follow, so "1." and "1e+" fail.
    bool digits() {
        if (p_ >= e_) return fail_eof("a value");
        if (!is_ascii_digit(*p_)) return fail_here("invalid number");
        while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
        return true;
    }

    // Any well-formed JSON value, discarded.
    bool skip_value() {
        // Used for keys the schema does not know and for surplus array values. The value is held
        // to the full grammar, so a bad escape inside an unknown key still fails the whole text.
        ws();
        if (p_ >= e_) return fail_eof("a value");
        char c = *p_;
        if (c == '"') {
            std::string_view s;
            return str(s);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            // Each level is a recursive call, so the limit bounds the stack that a deeply nested
            // text can use. depth_ also counts the enclosing list and entry: inside an entry of a
            // list two levels are taken, which leaves 126 for a skipped value.
            if (++depth_ > MAX_DEPTH) return fail_here("recursion limit exceeded");
            ++p_;
            ws();
            // The loop below expects a member first, so an empty container is handled here.
            if (p_ < e_ && *p_ == close) {
                ++p_;
                --depth_;
                return true;
            }
            for (;;) {
                if (close == '}') {
                    if (!key_and_colon()) return false;
                }
                if (!skip_value()) return false;
                if (!next_or_close(close)) return false;
                // closed_ was set by the call just above, after any nested value had finished, so
                // it speaks for this level.
                if (closed_) break;
            }
            --depth_;
            return true;
        }
        if (c == 't') return literal("true");
        if (c == 'f') return literal("false");
        if (c == 'n') return literal("null");
        if (c == '-' || is_ascii_digit(c)) {
            Number n;
            return number(n);
        }
        return fail_here("expected value");
    }

    // A key and its colon, read past: a skipped value needs no key.
    bool key_and_colon() {
        ws();
        if (p_ >= e_) return fail_eof("an object");
        if (*p_ != '"') return fail_here("key must be a string");
        std::string_view key;
        if (!str(key)) return false;
        return colon();
    }

    bool colon() {
        ws();
        if (p_ >= e_) return fail_eof("an object");
        if (*p_ != ':') return fail_here("expected `:`");
        ++p_;
        return true;
    }

    // After a member: a comma (then more must follow) or the closing
    // bracket, which sets closed_.
    bool next_or_close(char close) {
        // Reset on each call, because one flag serves every nesting level; it has to be read
        // before anything else is parsed. True returned with closed_ false means another member
        // follows.
        closed_ = false;
        ws();
        if (p_ >= e_) return fail_eof(close == '}' ? "an object" : "a list");
        if (*p_ == ',') {
            ++p_;
            ws();
            // Caught here so that [1,] is reported as a trailing comma and not as a missing value.
            // If the text ends after the comma, the next read reports that.
            if (p_ < e_ && *p_ == close) return fail_here("trailing comma");
            return true;
        }
        if (*p_ == close) {
            ++p_;
            closed_ = true;
            return true;
        }
        return fail_here(close == '}' ? "expected `,` or `}`" : "expected `,` or `]`");
    }

    // --- typed values --------------------------------------------------------

    bool at_null() {
        // Looks at one letter only; the caller passes the word to literal(), which refuses
        // something like "nul".
        ws();
        return p_ < e_ && *p_ == 'n';
    }

    template <class Int>
    bool integer(Int& v, const char* type_name) {
        // Reads an integer that fits Int, and leaves v untouched otherwise. type_name appears only
        // in the error text.
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ != '-' && !is_ascii_digit(*p_)) return type_error(type_name);
        Number n;
        if (!number(n)) return false;
        if (!n.integral)
            return fail_at(p_, fmt::format("invalid type: floating point `{}`, expected {}", n.raw, type_name));
        // For int64_t the bounds are 9223372036854775807 and, below zero, a magnitude of
        // 9223372036854775808. For uint32_t max_neg is 0, so -0 is read as 0 and -1 is refused.
        constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<Int>::max());
        // The magnitude of the most negative value: 0 for unsigned types.
        constexpr uint64_t max_neg = std::numeric_limits<Int>::is_signed ? max_pos + 1 : 0;
        if (n.overflow || (n.negative ? n.magnitude > max_neg : n.magnitude > max_pos))
            return fail_at(p_, fmt::format("invalid value: integer `{}`, expected {}", n.raw, type_name));
        // Negated as unsigned, since the magnitude of the most negative int64_t has no positive
        // int64_t counterpart: 0 - 2^63 wraps to 2^63, which converts to the minimum.
        if (n.negative) v = static_cast<Int>(0 - n.magnitude);
        else v = static_cast<Int>(n.magnitude);
        return true;
    }

    bool u32(uint32_t& v) { return integer(v, "u32"); }
    bool i64(int64_t& v) { return integer(v, "i64"); }

    bool text(std::string& v) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ != '"') return type_error("a string");
        std::string_view s;
        if (!str(s)) return false;
        // A copy is required: s may point into scratch_, which the next escaped string overwrites.
        v.assign(s);
        return true;
    }

    // Takes no null, so a plain bool member must be true or false whenever its key is present.
    bool boolean(bool& v) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ == 't') {
            v = true;
            return literal("true");
        }
        if (*p_ == 'f') {
            v = false;
            return literal("false");
        }
        return type_error("a boolean");
    }

    // null clears v; any other value goes through `read` into a temporary, so v changes only after
    // a successful read. A key that is absent never gets here and leaves the member's default.
    template <class T, class F>
    bool optional(std::optional<T>& v, F read) {
        if (at_null()) {
            v.reset();
            return literal("null");
        }
        T value{};
        if (!read(value)) return false;
        v = std::move(value);
        return true;
    }

    bool opt_u32(std::optional<uint32_t>& v) {
        return optional(v, [this](uint32_t& x) { return u32(x); });
    }
    bool opt_i64(std::optional<int64_t>& v) {
        return optional(v, [this](int64_t& x) { return i64(x); });
    }
    bool opt_text(std::optional<std::string>& v) {
        return optional(v, [this](std::string& x) { return text(x); });
    }

    // A status: one of the three words, or an object with one of them as its
    // only key and null as its value.
    bool status(RecordStatus& v) {
        // Takes "synced" and {"synced":null} alike; append_record writes only the plain word. The
        // object form counts no depth, as it cannot nest further.
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ == '"') return status_word(v);
        if (*p_ != '{') return type_error("enum RecordStatus");
        ++p_;
        ws();
        if (p_ >= e_) return fail_eof("an object");
        if (*p_ != '"') return fail_here("expected value");
        if (!status_word(v)) return false;
        if (!colon()) return false;
        ws();
        if (!at_null()) return type_error("unit");
        if (!literal("null")) return false;
        ws();
        if (p_ >= e_) return fail_eof("an object");
        if (*p_ != '}') return fail_here("expected `}`");
        ++p_;
        return true;
    }

    bool status_word(RecordStatus& v) {
        std::string_view s;
        if (!str(s)) return false;
        // An unknown word fails the whole text rather than falling back to some default status.
        auto st = deserialize_record_status(s);
        if (!st)
            return fail_at(p_, fmt::format("unknown variant `{}`, expected one of `local`, `synced`, `skipped`", s));
        v = *st;
        return true;
    }

    // --- entries ---------------------------------------------------------------

    template <class Schema, class T>
    bool entry(T& out) {
        // Schema supplies NAME, KEYS, REQUIRED, MIN_VALUES and a read() that fills member number i
        // of T. An entry may be an object, matched by name, or an array, matched by position.
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ == '{') return object_entry<Schema>(out);
        if (*p_ == '[') return array_entry<Schema>(out);
        return type_error(fmt::format("struct {}", Schema::NAME));
    }

    template <class Schema, class T>
    bool object_entry(T& out) {
        if (++depth_ > MAX_DEPTH) return fail_here("recursion limit exceeded");
        ++p_;
        // Bit i stands for KEYS[i], so a schema can have at most 32 keys. Only known keys are
        // tracked: a repeated unknown key is skipped twice without complaint.
        uint32_t seen = 0;
        size_t guess = 0;
        ws();
        // An empty object still goes through the check for required keys: {} is a valid Config but
        // fails as a Device for want of deviceNum.
        if (p_ < e_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                ws();
                if (p_ >= e_) return fail_eof("an object");
                if (*p_ != '"') return fail_here("key must be a string");
                std::string_view key;
                if (!str(key)) return false;
                // Looked up before the value is read, because `key` may point into scratch_ and
                // reading a string value could overwrite it.
                int idx = find_key<Schema>(key, guess);
                if (idx >= 0 && (seen & (1u << idx))) return fail_at(p_, fmt::format("duplicate field `{}`", key));
                if (!colon()) return false;
                if (idx < 0) {
                    if (!skip_value()) return false;
                } else {
                    seen |= 1u << idx;
                    // In a file written by this code the next key is the following one in KEYS, so
                    // one comparison finds it. Another order costs a search but reads the same.
                    guess = static_cast<size_t>(idx) + 1;
                    if (!Schema::read(*this, static_cast<size_t>(idx), out)) return false;
                }
                if (!next_or_close('}')) return false;
                if (closed_) break;
            }
        }
        --depth_;
        // The lowest missing bit names the first absent key in KEYS order. A record without
        // recordNum and status leaves bits 1 and 7, 0x82, and recordNum is reported. The zero test
        // must come first, since __builtin_ctz is undefined for 0.
        uint32_t missing = Schema::REQUIRED & ~seen;
        if (missing != 0)
            return fail_at(p_, fmt::format("missing field `{}`", Schema::KEYS[static_cast<size_t>(__builtin_ctz(missing))]));
        return true;
    }

    // How many values the array form of an entry takes: every key, unless
    // the schema names fewer.
    template <class Schema>
    static constexpr size_t array_values() {
        if constexpr (requires { Schema::ARRAY_VALUES; }) return Schema::ARRAY_VALUES;
        else return Schema::KEYS.size();
    }

    // guess may equal KEYS.size() after the last key, hence the bound check. Returns -1 for a name
    // the schema does not have.
    template <class Schema>
    static int find_key(std::string_view key, size_t guess) {
        if (guess < Schema::KEYS.size() && Schema::KEYS[guess] == key) return static_cast<int>(guess);
        for (size_t i = 0; i < Schema::KEYS.size(); ++i)
            if (Schema::KEYS[i] == key) return static_cast<int>(i);
        return -1;
    }

    template <class Schema, class T>
    bool array_entry(T& out) {
        if (++depth_ > MAX_DEPTH) return fail_here("recursion limit exceeded");
        ++p_;
        size_t count = 0;
        ws();
        if (p_ < e_ && *p_ == ']') {
            ++p_;
        } else {
            for (;;) {
                if (count < array_values<Schema>()) {
                    // Surplus values are skipped but still counted, so the message can give the
                    // real length: ten values for a record give "invalid length 10, expected
                    // struct Record with 9 elements".
                    if (!Schema::read(*this, count, out)) return false;
                } else if (!skip_value()) {
                    return false;
                }
                ++count;
                if (!next_or_close(']')) return false;
                if (closed_) break;
            }
        }
        --depth_;
        // The range leaves trailing optional values out: a record may have 8 values, without
        // syncTime, or 9.
        if (count < Schema::MIN_VALUES || count > array_values<Schema>())
            return fail_at(p_, fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                           Schema::NAME, array_values<Schema>()));
        return true;
    }

    // The first entry of a list alone, read by another schema; an empty or
    // malformed list leaves `out` as it is.
    template <class Schema, class T>
    bool first_entry(T& out) {
        // Stops after that one entry and does not look at the rest of the list, so it suits only
        // text that parse_list has already accepted. A false return need not have set a message.
        ws();
        if (p_ >= e_ || *p_ != '[') return false;
        ++depth_;
        ++p_;
        ws();
        // An entry in array form has no names to find the horizon by.
        if (p_ >= e_ || *p_ != '{') return false;
        return object_entry<Schema>(out);
    }

    template <class Schema, class T>
    bool list(std::vector<T>& out) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ != '[') return type_error("a sequence");
        ++depth_;
        ++p_;
        ws();
        if (p_ < e_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            // Made anew for each entry, so a key absent from one entry cannot keep the value of
            // the entry before it.
            T item;
            if (!entry<Schema>(item)) return false;
            out.push_back(std::move(item));
            if (!next_or_close(']')) return false;
            if (closed_) return true;
        }
    }

private:
    const char* b_;
    const char* p_;
    const char* e_;
    std::string msg_;
    const char* err_pos_ = nullptr;
    int depth_ = 0;
    bool closed_ = false;
    std::string scratch_;
};

using namespace std::string_view_literals;

// As in the other schemas, the index ties three things together: KEYS[i], case i of read() and bit
// i of REQUIRED. The array form relies on the positions as well, so a new key belongs at the end,
// with the present default case given its own number.
struct DeviceSpec {
    static constexpr const char* NAME = "Device";
    static constexpr std::array KEYS = {"deviceNum"sv,     "deviceID"sv,      "lastRecord"sv,       "lastTime"sv,
                                        "lastDay"sv,       "syncTime"sv,      "syncAt"sv,           "highestRecord"sv,
                                        "earlierSyncAt"sv, "earlierSyncUntil"sv, "earlierSyncRecord"sv};
    static constexpr size_t MIN_VALUES = 7;
    // The array form has the seven values every version knows.
    static constexpr size_t ARRAY_VALUES = 7;
    // Only divides the text size in parse_list; shorter entries are not refused. The shortest
    // device written, a one-digit number and six nulls, takes 110 bytes, so 100 reserves enough.
    static constexpr size_t MIN_WRITTEN_BYTES = 100;
    // deviceNum alone must be present; the other keys may be absent from the object form.
    static constexpr uint32_t REQUIRED = 0x1;
    static bool read(Reader& r, size_t i, Device& d) {
        switch (i) {
            case 0: return r.u32(d.deviceNum);
            case 1: return r.opt_text(d.deviceID);
            case 2: return r.opt_u32(d.lastRecord);
            case 3: return r.opt_text(d.lastTime);
            case 4: return r.opt_text(d.lastDay);
            case 5: return r.opt_text(d.syncTime);
            case 6: return r.opt_i64(d.syncAt);
            case 7: return r.opt_u32(d.highestRecord);
            case 8: return r.opt_i64(d.earlierSyncAt);
            case 9: return r.opt_i64(d.earlierSyncUntil);
            default: return r.opt_u32(d.earlierSyncRecord);
        }
    }
};

// Mirrors append_record. REQUIRED covers bits 0 to 7, deviceNum to status; syncTime, bit 8, may be
// absent because it is written only when set.
struct RecordSpec {
    static constexpr const char* NAME = "Record";
    static constexpr std::array KEYS = {"deviceNum"sv, "recordNum"sv,  "chnlNum"sv, "enteredBib"sv, "microseconds"sv,
                                        "acquired"sv,  "recordType"sv, "status"sv,  "syncTime"sv};
    static constexpr size_t MIN_VALUES = 8;
    static constexpr size_t MIN_WRITTEN_BYTES = 120;
    static constexpr uint32_t REQUIRED = 0xFF;
    static bool read(Reader& r, size_t i, Record& rec) {
        switch (i) {
            case 0: return r.u32(rec.deviceNum);
            case 1: return r.u32(rec.recordNum);
            case 2: return r.text(rec.chnlNum);
            case 3: return r.text(rec.enteredBib);
            case 4: return r.i64(rec.microseconds);
            case 5: return r.i64(rec.acquired);
            case 6: return r.text(rec.recordType);
            case 7: return r.status(rec.status);
            default: return r.opt_i64(rec.syncTime);
        }
    }
};

// Does not list keyHorizon, so the ordinary read of the keys skips it as an unknown key wherever
// it occurs.
struct RecordKeySpec {
    static constexpr const char* NAME = "RecordKey";
    static constexpr std::array KEYS = {"deviceNum"sv, "microseconds"sv, "enteredBib"sv};
    static constexpr size_t MIN_VALUES = 3;
    static constexpr size_t MIN_WRITTEN_BYTES = 50;
    static constexpr uint32_t REQUIRED = 0x7;
    static bool read(Reader& r, size_t i, RecordKey& k) {
        switch (i) {
            case 0: return r.u32(k.deviceNum);
            case 1: return r.i64(k.microseconds);
            default: return r.text(k.enteredBib);
        }
    }
};

// The horizon on the first key of the keys file; the key's own fields are
// read by RecordKeySpec.
struct KeyHorizonSpec {
    static constexpr const char* NAME = "RecordKey";
    static constexpr std::array KEYS = {"keyHorizon"sv};
    static constexpr size_t MIN_VALUES = 0;
    static constexpr uint32_t REQUIRED = 0;
    static bool read(Reader& r, size_t, std::optional<int64_t>& horizon) { return r.opt_i64(horizon); }
};

// Nothing is required: a key that is absent leaves the default of Config. null is accepted except
// for alwaysOnTop and wasRunning, which are plain bools.
struct ConfigSpec {
    static constexpr const char* NAME = "Config";
    static constexpr std::array KEYS = {"maxDevices"sv, "selectedPortPath"sv, "manualPort"sv,  "apiUrl"sv,
                                        "clubUUID"sv,   "clubName"sv,         "devicePin"sv,   "installId"sv,
                                        "alwaysOnTop"sv, "lastClockSync"sv,   "modemNetwork"sv, "wasRunning"sv,
                                        "theme"sv};
    static constexpr size_t MIN_VALUES = 0;
    static constexpr uint32_t REQUIRED = 0;
    static bool read(Reader& r, size_t i, Config& c) {
        switch (i) {
            case 0: return r.opt_u32(c.maxDevices);
            case 1: return r.opt_text(c.selectedPortPath);
            case 2: return r.opt_text(c.manualPort);
            case 3: return r.opt_text(c.apiUrl);
            case 4: return r.opt_text(c.clubUUID);
            case 5: return r.opt_text(c.clubName);
            case 6: return r.opt_text(c.devicePin);
            case 7: return r.opt_text(c.installId);
            case 8: return r.boolean(c.alwaysOnTop);
            case 9: return r.opt_i64(c.lastClockSync);
            case 10: return r.opt_u32(c.modemNetwork);
            case 11: return r.boolean(c.wasRunning);
            default: return r.opt_text(c.theme);
        }
    }
};

template <class Schema, class T>
Result<std::vector<T>> parse_list(std::string_view text) {
    Reader r(text);
    std::vector<T> out;
    // Room for as many entries as the text can hold in the written form, so
    // a large file is not copied over and over while it is read; pages that
    // stay unused are never touched.
    out.reserve(text.size() / Schema::MIN_WRITTEN_BYTES);
    // end() runs only if the list was read, so the error text is that of the first failure. One
    // bad entry discards the entire list.
    if (!r.list<Schema>(out) || !r.end()) return fail(r.error_text());
    return out;
}

}  // namespace

// The counterpart of RecordSpec, in the same key order. Appends to `out` without separators; the
// comma between entries is the caller's.
void append_record(std::string& out, const Record& r) {
    out += "{\"deviceNum\":";
    append_int(out, r.deviceNum);
    out += ",\"recordNum\":";
    append_int(out, r.recordNum);
    out += ",\"chnlNum\":";
    append_json_string(out, r.chnlNum);
    out += ",\"enteredBib\":";
    append_json_string(out, r.enteredBib);
    out += ",\"microseconds\":";
    append_int(out, r.microseconds);
    out += ",\"acquired\":";
    append_int(out, r.acquired);
    out += ",\"recordType\":";
    append_json_string(out, r.recordType);
    out += ",\"status\":\"";
    // Goes between the quotes unescaped, so the status words must stay free of characters that
    // JSON escapes.
    out += record_status_text(r.status);
    out += '"';
    // Left out when absent, not written as null as a device's syncAt is. Both forms read back as
    // an absent value.
    if (r.syncTime) {
        out += ",\"syncTime\":";
        append_int(out, *r.syncTime);
    }
    out += '}';
}

// Bytes that need no change are not copied singly: `run` marks the first byte not yet written, p
// moves ahead, and flush() appends what lies between. After anything is replaced, run must restart
// behind it, or the original bytes would be written as well.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    const auto* run = p;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    while (p < e) {
        unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            const size_t n = utf8_sequence_length(p, static_cast<size_t>(e - p), bad);
            if (n != 0) {
                p += n;
                continue;
            }
            flush();
            out += REPLACEMENT_CHARACTER;
            p += bad;
            run = p;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
        }
        run = ++p;
    }
    flush();
    out += '"';
}

// Writes all the keys of ConfigSpec in its order, with null for absent values, so the set of keys
// does not depend on the settings.
std::string config_to_json(const Config& c) {
    std::string out;
    out.reserve(512);
    out += "{\"maxDevices\":";
    append_opt_int(out, c.maxDevices);
    out += ",\"selectedPortPath\":";
    append_opt_string(out, c.selectedPortPath);
    out += ",\"manualPort\":";
    append_opt_string(out, c.manualPort);
    out += ",\"apiUrl\":";
    append_opt_string(out, c.apiUrl);
    out += ",\"clubUUID\":";
    append_opt_string(out, c.clubUUID);
    out += ",\"clubName\":";
    append_opt_string(out, c.clubName);
    out += ",\"devicePin\":";
    append_opt_string(out, c.devicePin);
    out += ",\"installId\":";
    append_opt_string(out, c.installId);
    out += ",\"alwaysOnTop\":";
    out += c.alwaysOnTop ? "true" : "false";
    out += ",\"lastClockSync\":";
    append_opt_int(out, c.lastClockSync);
    out += ",\"modemNetwork\":";
    append_opt_int(out, c.modemNetwork);
    out += ",\"wasRunning\":";
    out += c.wasRunning ? "true" : "false";
    out += ",\"theme\":";
    append_opt_string(out, c.theme);
    out += '}';
    return out;
}

std::string devices_to_json(const std::vector<Device>& devices) {
    std::string out;
    // An estimate to avoid regrowth; longer entries merely let the string grow. No devices give
    // [].
    out.reserve(2 + devices.size() * 160);
    out += '[';
    for (size_t i = 0; i < devices.size(); ++i) {
        if (i != 0) out += ',';
        append_device(out, devices[i]);
    }
    out += ']';
    return out;
}

// The empty second list adds nothing, so both overloads produce the same bytes for the same
// records.
std::string records_to_json(const std::vector<Record>& records) { return records_to_json(records, {}); }

// Writes both lists as one array, `records` first, without joining them in a vector beforehand.
std::string records_to_json(const std::vector<Record>& records, const std::vector<Record>& more) {
    // Sized once: the fixed part of an entry is about 150 bytes.
    size_t size = 2;
    for (const auto* list : {&records, &more})
        for (const auto& r : *list) size += 176 + r.chnlNum.size() + r.enteredBib.size() + r.recordType.size();
    std::string out;
    out.reserve(size);
    out += '[';
    for (const auto* list : {&records, &more}) {
        for (const Record& r : *list) {
            // A size of 1 means only the '[' is there. Testing that instead of an index keeps the
            // comma right across both lists, also when the first one is empty.
            if (out.size() != 1) out += ',';
            append_record(out, r);
        }
    }
    out += ']';
    return out;
}

namespace {

// Takes the parts rather than a RecordKey, because PurgedKeySet hands them out separately and both
// key writers must give the same bytes.
void append_record_key(std::string& out, uint32_t device, int64_t us, std::string_view bib) {
    out += "{\"deviceNum\":";
    append_int(out, device);
    out += ",\"microseconds\":";
    append_int(out, us);
    out += ",\"enteredBib\":";
    append_json_string(out, bib);
    out += '}';
}

}  // namespace

std::string record_keys_to_json(const std::vector<RecordKey>& keys) {
    std::string out;
    out.reserve(2 + keys.size() * 64);
    out += '[';
    for (const RecordKey& k : keys) {
        if (out.size() != 1) out += ',';
        append_record_key(out, k.deviceNum, k.microseconds, k.enteredBib);
    }
    out += ']';
    return out;
}

// The horizon travels inside the first key, which keeps the file a plain list that
// parse_record_keys_json can read too. With device 7, time 5, bib "12" and horizon 900 the list
// starts [{"deviceNum":7,"microseconds":5,"enteredBib":"12","keyHorizon":900}. An empty set gives
// [] and carries no horizon.
std::string record_keys_to_json(const PurgedKeySet& keys, std::optional<int64_t> horizon_us) {
    std::string out;
    out.reserve(32 + keys.size() * 64);
    out += '[';
    keys.for_each([&](uint32_t device, int64_t us, std::string_view bib) {
        // Taken before the comma and the key are appended, since either changes the size it is
        // judged by.
        const bool first = out.size() == 1;
        if (!first) out += ',';
        append_record_key(out, device, us, bib);
        if (!first || !horizon_us) return;
        out.pop_back();  // the key's '}'
        out += ",\"keyHorizon\":";
        append_int(out, *horizon_us);
        out += '}';
    });
    out += ']';
    return out;
}

// Members whose keys are absent keep the values that Config starts with. The error is set by
// whichever of the two steps failed first.
Result<Config> parse_config_json(std::string_view text) {
    Reader r(text);
    Config c;
    if (!r.entry<ConfigSpec>(c) || !r.end()) return fail(r.error_text());
    return c;
}

Result<std::vector<Device>> parse_devices_json(std::string_view text) { return parse_list<DeviceSpec, Device>(text); }

Result<std::vector<Record>> parse_records_json(std::string_view text) { return parse_list<RecordSpec, Record>(text); }

Result<std::vector<RecordKey>> parse_record_keys_json(std::string_view text) {
    return parse_list<RecordKeySpec, RecordKey>(text);
}

// Reads the text twice: once in full for the keys, then only the first entry for the horizon. A
// first entry without keyHorizon, or with null there, leaves horizon_us empty, so a list written
// without a horizon is accepted.
Result<PurgedKeysFile> parse_purged_keys_json(std::string_view text) {
    auto keys = parse_record_keys_json(text);
    if (!keys) return fail(keys.error());
    PurgedKeysFile out{std::move(keys).value(), std::nullopt};
    // The list is valid, so its first entry is too; only the horizon's own
    // value can still be of the wrong kind, and then it is not there.
    Reader r(text);
    std::optional<int64_t> horizon;
    // The second Reader's failure is dropped on purpose: losing the horizon does not cost the keys
    // already read.
    if (r.first_entry<KeyHorizonSpec>(horizon)) out.horizon_us = horizon;
    return out;
}

}  // namespace talven

// The strict reader every stored file is read by: one pass over the text,
// no tree. Exactly one value, no byte-order mark, integers only within their
// type, duplicate keys refused, unknown keys skipped; an entry may also be an
// array of its values by position. The first fault stops it; its message and
// position make the error text, "{} at line {} column {}" (line from 1;
// column: bytes of that line read when reading stopped).
//
// Each file's reader gives a schema: NAME, KEYS, MIN_VALUES, REQUIRED (a bit
// per key), optionally ARRAY_VALUES and MIN_WRITTEN_BYTES (for lists), and a
// static read(Reader&, key index, T&).
//
// Pure: no I/O, no shared state, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/result.h"
#include "store/json_writer.h"
#include "store/types.h"

namespace talven::strict_json {

constexpr int MAX_DEPTH = 128;


struct Number {
    bool negative = false;
    bool integral = true;
    bool overflow = false;
    uint64_t magnitude = 0;
    std::string_view raw;
};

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
    bool fail_eof(const char* what) { return fail_at(e_, fmt::format("EOF while parsing {}", what)); }

    // Names the value found where `expected` belongs, reading past it.
    bool type_error(std::string_view expected) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        switch (*p_) {
            case '"': {
                std::string_view s;
                if (!str(s)) return false;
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
        ++p_;
        const char* start = p_;
        while (p_ < e_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                out = std::string_view(start, static_cast<size_t>(p_ - start));
                ++p_;
                return true;
            }
            if (c == '\\' || c < 0x20) break;
            ++p_;
        }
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
                const char* run = p_;
                while (p_ < e_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20) ++p_;
                scratch_.append(run, p_);
                continue;
            }
            ++p_;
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
                if (p_ >= e_ || (p_[0] == '\\' && e_ - p_ < 2)) return fail_eof("a string");
                return fail_here("lone leading surrogate in hex escape");
            }
            ++p_;
            uint32_t low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_at(p_, "lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail_at(p_, "invalid unicode code point");
        }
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
        const char* start = p_;
        if (*p_ == '-') {
            n.negative = true;
            ++p_;
        }
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ == '0') {
            ++p_;
            if (p_ < e_ && is_ascii_digit(*p_)) return fail_here("invalid number");
        } else if (is_ascii_digit(*p_)) {
            while (p_ < e_ && is_ascii_digit(*p_)) {
                uint64_t d = static_cast<uint64_t>(*p_ - '0');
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
            n.integral = false;
            ++p_;
            if (p_ < e_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        n.raw = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
    }

    bool digits() {
        if (p_ >= e_) return fail_eof("a value");
        if (!is_ascii_digit(*p_)) return fail_here("invalid number");
        while (p_ < e_ && is_ascii_digit(*p_)) ++p_;
        return true;
    }

    // Any well-formed JSON value, discarded.
    bool skip_value() {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        char c = *p_;
        if (c == '"') {
            std::string_view s;
            return str(s);
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            if (++depth_ > MAX_DEPTH) return fail_here("recursion limit exceeded");
            ++p_;
            ws();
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
        closed_ = false;
        ws();
        if (p_ >= e_) return fail_eof(close == '}' ? "an object" : "a list");
        if (*p_ == ',') {
            ++p_;
            ws();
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
        ws();
        return p_ < e_ && *p_ == 'n';
    }

    template <class Int>
    bool integer(Int& v, const char* type_name) {
        ws();
        if (p_ >= e_) return fail_eof("a value");
        if (*p_ != '-' && !is_ascii_digit(*p_)) return type_error(type_name);
        Number n;
        if (!number(n)) return false;
        if (!n.integral)
            return fail_at(p_, fmt::format("invalid type: floating point `{}`, expected {}", n.raw, type_name));
        constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<Int>::max());
        // The magnitude of the most negative value: 0 for unsigned types.
        constexpr uint64_t max_neg = std::numeric_limits<Int>::is_signed ? max_pos + 1 : 0;
        if (n.overflow || (n.negative ? n.magnitude > max_neg : n.magnitude > max_pos))
            return fail_at(p_, fmt::format("invalid value: integer `{}`, expected {}", n.raw, type_name));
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
        v.assign(s);
        return true;
    }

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
        auto st = deserialize_record_status(s);
        if (!st)
            return fail_at(p_, fmt::format("unknown variant `{}`, expected one of `local`, `synced`, `skipped`", s));
        v = *st;
        return true;
    }

    // --- entries ---------------------------------------------------------------

    template <class Schema, class T>
    bool entry(T& out) {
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
        uint32_t seen = 0;
        size_t guess = 0;
        ws();
        if (p_ < e_ && *p_ == '}') {
            ++p_;
        } else {
            for (;;) {
                ws();
                if (p_ >= e_) return fail_eof("an object");
                if (*p_ != '"') return fail_here("key must be a string");
                std::string_view key;
                if (!str(key)) return false;
                int idx = find_key<Schema>(key, guess);
                if (idx >= 0 && (seen & (1u << idx))) return fail_at(p_, fmt::format("duplicate field `{}`", key));
                if (!colon()) return false;
                if (idx < 0) {
                    if (!skip_value()) return false;
                } else {
                    seen |= 1u << idx;
                    guess = static_cast<size_t>(idx) + 1;
                    if (!Schema::read(*this, static_cast<size_t>(idx), out)) return false;
                }
                if (!next_or_close('}')) return false;
                if (closed_) break;
            }
        }
        --depth_;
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
        if (count < Schema::MIN_VALUES || count > array_values<Schema>())
            return fail_at(p_, fmt::format("invalid length {}, expected struct {} with {} elements", count,
                                           Schema::NAME, array_values<Schema>()));
        return true;
    }

    // The first entry of a list alone, read by another schema; an empty or
    // malformed list leaves `out` as it is.
    template <class Schema, class T>
    bool first_entry(T& out) {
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

// A whole file that is one list of entries of `Schema`.
template <class Schema, class T>
Result<std::vector<T>> parse_list(std::string_view text) {
    Reader r(text);
    std::vector<T> out;
    // Room for as many entries as the text can hold in the written form, so
    // a large file is not copied over and over while it is read; pages that
    // stay unused are never touched.
    out.reserve(text.size() / Schema::MIN_WRITTEN_BYTES);
    if (!r.list<Schema>(out) || !r.end()) return fail(r.error_text());
    return out;
}

}  // namespace talven::strict_json

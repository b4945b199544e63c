// Data-API requests over libcurl, the club list and the club PIN.
#include "cloud/data_api.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <numeric>

#include "cloud/auth_services.h"
#include "base/csv.h"
#include "base/utf8.h"
#include "platform/http_client.h"
#include "cloud/tokens.h"

namespace talven {

namespace {

// The explicit length lets a NUL inside the text come out as %00. The escaped copy is plain ASCII
// without a NUL, so it converts whole; it must go back through curl_free. A failed escape gives an
// empty string.
std::string curl_escape(std::string_view text) {
    // libcurl takes a length of 0 as "measure it", reading past an empty view.
    if (text.empty()) return {};
    char* out = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    if (!out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

// Turns libcurl's RFC 3986 escaping into the form serializer's: "*" stays,
// the blank is "+", "~" is escaped.
std::string form_component(std::string_view text) {
    const std::string escaped = curl_escape(text);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        char c = escaped[i];
        // A triplet is consumed whole, so text that itself holds %20, escaped to %2520, keeps its
        // %25 and is not taken for a blank. "a b*~+" comes from libcurl as a%20b%2A~%2B and leaves
        // as a+b*%7E%2B.
        if (c == '%' && i + 2 < escaped.size()) {
            std::string_view hex(escaped.data() + i, 3);
            if (hex == "%20") {
                out += '+';
            } else if (hex == "%2A") {
                out += '*';
            } else {
                out.append(hex);
            }
            i += 2;
        } else if (c == '~') {
            out += "%7E";
        } else {
            out += c;
        }
    }
    return out;
}

// The lower-case key clubs are sorted by.
std::string lower_key(const std::string& name) {
    std::string key;
    icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(key);
    return key;
}

}  // namespace

DataApi data_api_for(const CloudHosts& hosts, std::shared_ptr<Clock> clock, std::chrono::milliseconds timeout) {
    return DataApi{hosts.data_api_base, hosts.oauth_client_id, timeout, std::move(clock)};
}

std::string form_urlencode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_component(name);
        out += '=';
        out += form_component(value);
    }
    return out;
}

std::string path_segment(std::string_view text) { return curl_escape(text); }

std::string http_error_text(long status, std::string_view body) {
    // Decoding comes before the cut, so the 200 are whole characters even when the body is not
    // UTF-8.
    const std::string text = utf8_lossy(body);
    const std::string detail = text.empty() ? std::string() : ": " + take_chars(text, 200);
    return fmt::format("Moxen returned {}{}", status, detail);
}

std::optional<std::string> json_text(const nlohmann::json* value) {
    if (!value) return std::nullopt;
    if (value->is_array()) {
        // ["12"] and [12] both give 12, but an empty array or one that starts with another array
        // gives nothing; only one level is unwrapped.
        if (value->empty() || value->front().is_array()) return std::nullopt;
        value = &value->front();
    }
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

std::optional<std::string> json_key_text(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end()) return std::nullopt;
    return json_text(&*it);
}

std::optional<int64_t> json_key_int64(const nlohmann::json& value, const char* key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    // The library counts unsigned values as integers too. They are compared before the cast,
    // because 2^63 would otherwise turn negative. 1.0 is held as a floating-point value and was
    // already turned away.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(v);
    }
    return it->get<int64_t>();
}

Result<nlohmann::json> read_json_body(std::string_view body) {
    // JSON has no byte-order mark; the reader would skip one silently.
    if (body.starts_with("\xEF\xBB\xBF")) {
        return fail(std::string("Failed to read JSON: unexpected byte-order mark at the start"));
    }
    try {
        return nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        // Drop the library's tag, and the echo of the text it stopped at
        // (which could be part of a secret).
        if (what.starts_with("[json.exception.")) {
            size_t close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        size_t echo = what.find("; last read:");
        if (echo != std::string::npos) what.erase(echo);
        return fail(fmt::format("Failed to read JSON: {}", what));
    }
}

// Fills an HttpRequest, performs it on a handle of its own and sorts the reply into a body or an
// error text. accept, auth and form are locals of the whole function because the request is given
// their c_str() or address; they must stay alive and unchanged until http_perform is back.
Result<std::string> data_api_request(const DataApi& api, const DataApiRequest& request) {
    ensure_curl_global_init();
    CURL* curl = curl_easy_init();
    if (!curl) return fail(std::string("could not set up the HTTP client"));

    HttpRequest http;
    http.url = api.base + request.path;
    http.timeout = api.timeout;
    http.body_limit = DATA_API_BODY_LIMIT;
    const std::string accept = request.accept.empty() ? std::string() : "Accept: " + request.accept;
    if (!accept.empty()) http.headers.push_back(accept.c_str());
    std::string auth;
    if (request.bearer) {
        auth = "Authorization: Bearer " + *request.bearer;
        http.headers.push_back(auth.c_str());
    }
    std::string form;
    if (request.form) {
        form = form_urlencode(*request.form);
        http.headers.push_back("Content-Type: application/x-www-form-urlencoded");
        // A header name with nothing after the colon makes libcurl drop its own Expect:
        // 100-continue, which could have a larger POST wait for the server's go-ahead before
        // sending the body.
        http.headers.push_back("Expect:");
        http.post_body = &form;
    }

    auto reply = http_perform(curl, http);
    curl_easy_cleanup(curl);
    // The header copy held the token.
    std::fill(auth.begin(), auth.end(), '\0');
    std::fill(form.begin(), form.end(), '\0');

    if (!reply) return fail(reply.take_error().text);
    // The status is judged first, so a 500 whose body ran past the limit is still reported as a
    // 500, just without the body's text. Below 400 an incomplete body is an error, since the
    // callers would otherwise parse a cut-off list or JSON text.
    if (reply->status >= 400) {
        return fail(http_error_text(reply->status, reply->body_complete ? reply->body : std::string()));
    }
    if (!reply->body_complete) {
        return fail(fmt::format("couldn't read Moxen's reply: it is larger than {} bytes", DATA_API_BODY_LIMIT));
    }
    return std::move(reply->body);
}

void sort_clubs(std::vector<Club>& clubs) {
    // Keys are built once per club, and indexes are sorted rather than clubs so that each key
    // stays with its club. For beta, Alpha, ALPHA the keys are beta, alpha, alpha and the order
    // becomes 1, 2, 0; equal keys keep the order they came in.
    std::vector<std::string> keys;
    keys.reserve(clubs.size());
    for (const auto& c : clubs) keys.push_back(lower_key(c.name));
    std::vector<size_t> order(clubs.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
    std::vector<Club> sorted;
    sorted.reserve(clubs.size());
    for (size_t i : order) sorted.push_back(std::move(clubs[i]));
    clubs = std::move(sorted);
}

Result<std::vector<Club>> parse_club_list(std::string_view text) {
    auto records = read_csv(text);
    if (!records) return fail(records.take_error());
    const auto& rows = records.value();
    const CsvRecord no_header;
    // An empty document gets an empty header, which ends in the missing-column error instead of
    // reading the front of no rows.
    const CsvRecord& header = rows.empty() ? no_header : rows.front();
    auto id_it = std::find(header.begin(), header.end(), "item_id");
    auto name_it = std::find(header.begin(), header.end(), "name");
    if (id_it == header.end() || name_it == header.end()) {
        return fail(std::string("Invalid club list: missing name or item_id column"));
    }
    // Columns are found by name, so their order and extra columns do not matter. With the header
    // name,item_id the id is at 1, and a row of one field is skipped below rather than failing the
    // list.
    const size_t id_at = static_cast<size_t>(id_it - header.begin());
    const size_t name_at = static_cast<size_t>(name_it - header.begin());

    std::vector<Club> clubs;
    for (size_t r = 1; r < rows.size(); ++r) {
        const auto& row = rows[r];
        if (row.size() <= id_at || row.size() <= name_at) continue;
        if (row[id_at].empty() || row[name_at].empty()) continue;
        clubs.push_back(Club{row[id_at], row[name_at]});
    }
    sort_clubs(clubs);
    return clubs;
}

Result<std::vector<Club>> fetch_clubs(const DataApi& api, const std::string& access_token) {
    auto body = data_api_request(api, DataApiRequest{"/Club", CLUB_LIST_MEDIA_TYPE, access_token, std::nullopt});
    if (!body) return fail(body.take_error());
    // Ill-formed bytes become U+FFFD before the CSV is read, so a badly encoded name does not
    // reach the JSON writer, which by default throws on invalid UTF-8.
    return parse_club_list(utf8_lossy(body.value()));
}

Result<ClubPin> club_pin_from_reply(const nlohmann::json& reply) {
    auto pin = json_key_text(reply, "device_pin");
    // A PIN sent as a number is taken in its digits, and a missing or empty one is an error. A
    // missing name is not: it becomes an empty text.
    if (!pin || pin->empty()) return fail(std::string("this club has no device PIN set up in Moxen"));
    return ClubPin{json_key_text(reply, "name").value_or(std::string()), std::move(*pin)};
}

Result<ClubPin> club_pin_job(AuthState& app, const std::string& uuid) {
    const DataApi api = app.services.data_api();
    std::string token;
    {
        // One refresh at a time, so a second job finds the first one's new
        // tokens instead of spending the same refresh token again. The
        // session lock itself is held only to copy and to put back: a
        // login_forget on the main thread never waits for the network.
        std::lock_guard refreshing(app.token_refresh_mu);
        std::optional<LoginSession> refreshed;
        {
            std::lock_guard lock(app.login_session_mu);
            refreshed = app.login_session;
        }
        if (!refreshed) return fail(std::string("not logged in"));
        // fresh_access_token works on the copy; comparing with `before` afterwards shows whether
        // it changed anything. On failure the stored session stays as it was.
        const LoginSession before = *refreshed;
        auto fresh = fresh_access_token(api, *refreshed);
        if (!fresh) return fail(fresh.take_error());
        token = std::move(fresh.value());
        if (*refreshed != before) {
            std::lock_guard lock(app.login_session_mu);
            // A login forgotten meanwhile stays forgotten, and one replaced
            // by a new login keeps the new one.
            if (!app.login_session) return fail(std::string("not logged in"));
            if (*app.login_session == before) app.login_session = std::move(*refreshed);
        }
    }
    // Both locks are released by now, so a slow PIN request holds up neither another job's refresh
    // nor the main thread. Escaping keeps the id one segment: a/b is asked for as a%2Fb.
    auto body = data_api_request(
        api, DataApiRequest{"/Club/" + path_segment(uuid), "application/json", token, std::nullopt});
    if (!body) return fail(body.take_error());
    auto reply = read_json_body(body.value());
    if (!reply) return fail(reply.take_error());
    return club_pin_from_reply(reply.value());
}

}  // namespace talven

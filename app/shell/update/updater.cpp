/*
 * Asks the server for the release manifest, decides whether it offers something newer, and
 * downloads and verifies the package. check_for_update() turns the manifest into a FoundUpdate,
 * which the caller then passes to download_update(); that streams the body into an UpdatePackage
 * and hands it out only after verify_update_file() accepts the signature. Both requests go through
 * get(), which reports transport failures but leaves the HTTP status and the size limit to its
 * callers. No state is kept between calls.
 */
#include "shell/update/updater.h"

#include <curl/curl.h>

#include <unistd.h>

#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "platform/http_client.h"
#include "shell/update/package_signature.h"
#include "shell/update/semver.h"
#include "shell/update/updater_settings.h"

namespace talven {
namespace {

// Deleter for the unique_ptr in get(), so the handle is freed on each return path.
struct EasyHandle {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The accept argument is a whole header line, name included. A reply with status 404 still counts
// as success here, so callers must look at status and body_complete before they use the body.
Result<HttpReply> get(const UpdaterConfig& config, const std::string& url, const char* accept,
                      std::chrono::milliseconds timeout, size_t limit,
                      std::function<bool(std::string_view)> sink = nullptr) {
    // Comes before curl_easy_init(), which would otherwise do the global set-up itself; the update
    // task runs these requests on pool threads, where that could clash.
    ensure_curl_global_init();
    std::unique_ptr<CURL, EasyHandle> curl(curl_easy_init());
    if (!curl) return fail("the HTTP client could not be set up");
    HttpRequest request;
    request.url = url;
    request.timeout = timeout;
    request.connect_timeout = config.connect_timeout;
    request.low_speed_bytes = config.low_speed_bytes;
    request.low_speed_time = config.low_speed_time;
    request.headers = {accept};
    request.user_agent = config.user_agent.c_str();
    request.body_limit = limit;
    request.stop_over_limit = true;
    // Points into config, which must stay unchanged until http_perform() returns; null when no CA
    // file is configured.
    request.ca_file = config.ca_file ? config.ca_file->c_str() : nullptr;
    request.body_sink = std::move(sink);
    auto reply = http_perform(curl.get(), request);
    if (!reply) return fail(reply.error().text);
    return std::move(reply.value());
}

}  // namespace

// Lets libcurl parse the URL instead of comparing a prefix. With flags 0 a missing scheme is not
// guessed, so "host/x.json" fails as a bad URL before the https test.
Result<void> check_manifest_url(const std::string& url) {
    CURLU* parsed = curl_url();
    if (!parsed) return fail("bad update URL: out of memory");
    CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0);
    // Stays empty if the scheme can't be read, and the https test then refuses the URL.
    std::string scheme;
    if (rc == CURLUE_OK) {
        char* part = nullptr;
        if (curl_url_get(parsed, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
        curl_free(part);
    }
    curl_url_cleanup(parsed);
    if (rc != CURLUE_OK) return fail(fmt::format("bad update URL: {}", curl_url_strerror(rc)));
    if (scheme != "https") return fail("The configured updater endpoint must use a secure protocol like `https`.");
    return {};
}

// An empty optional means there is nothing to install; an error means the check itself failed. The
// URL and the running version are checked first, so a bad setting costs no request.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterConfig& config) {
    if (auto url_ok = check_manifest_url(config.manifest_url); !url_ok) return fail(url_ok.error());
    auto current = parse_semver(config.current_version);
    if (!current) return fail(current.error());

    auto reply = get(config, config.manifest_url, "Accept: application/json", config.manifest_timeout,
                     config.manifest_limit);
    if (!reply) return fail(reply.error());
    // 204 is the server's way to say there is no update. It must be handled before the 2xx test,
    // which would let it through to be parsed as JSON.
    if (reply->status == 204) return std::optional<FoundUpdate>();
    if (reply->status < 200 || reply->status > 299) return fail("Could not fetch a valid release JSON from the remote");
    if (!reply->body_complete)
        return fail(fmt::format("the release JSON is larger than {} bytes", config.manifest_limit));

    auto manifest = read_manifest(reply->body);
    if (!manifest) return fail(manifest.error());
    // Equal and older versions stop here. With 1.2.3 running, 1.2.3-rc.1 is not offered but
    // 1.2.3+1 is, as compare_semver() counts build metadata. The package is chosen only after
    // this, so a manifest without one for this platform is an error only when it is newer.
    if (compare_semver(manifest->version, *current) <= 0) return std::optional<FoundUpdate>();
    auto chosen = choose_package(*manifest, config.platform_keys);
    if (!chosen) return fail(chosen.error());

    FoundUpdate found;
    // Written out from the parsed version, not copied from the manifest's text. This string names
    // the download folder and is the version the signature check is given.
    found.version = to_string(manifest->version);
    found.current_version = config.current_version;
    found.url = std::move(chosen->package.url);
    found.signature = std::move(chosen->package.signature);
    found.platform = std::move(chosen->platform_key);
    found.pub_date = manifest->pub_date_text;
    found.notes = manifest->notes;
    // Must stay last: the lines above still read the version, date and notes from the manifest.
    found.manifest = std::move(*manifest);
    return std::optional<FoundUpdate>(std::move(found));
}

// The package is held only by the local Result until the end, so each early return after create()
// drops it and its destructor removes the folder with whatever was written.
Result<std::shared_ptr<UpdatePackage>> download_update(const UpdaterConfig& config, const FoundUpdate& update) {
    std::error_code ec;
    std::filesystem::path base = config.download_base.empty() ? std::filesystem::temp_directory_path(ec)
                                                              : config.download_base;
    // Set only when download_base is empty and the temporary folder can't be found; a configured
    // base leaves it clear.
    if (ec) return fail(fmt::format("Couldn't find the temporary folder: {}", ec.message()));
    auto package = UpdatePackage::create(base, APP_NAME, update.version);
    if (!package) return fail(package.error());
    // Straight to the private file: memory stays flat whatever the size.
    std::string stored_error;
    // Returns false when a write fails, to stop the transfer. The reason is kept in stored_error,
    // as a bool can't carry it.
    auto sink = [&](std::string_view piece) {
        auto appended = (*package)->append(piece);
        if (!appended) stored_error = appended.error();
        return appended.ok();
    };
    // The low-speed abort catches a stalled server; the overall deadline
    // one that trickles on for ever.
    auto reply = get(config, update.url, "Accept: application/octet-stream", config.download_timeout,
                     config.package_limit, sink);
    // Looked at before the reply, so a full disk is reported as such and not as a broken transfer.
    if (!stored_error.empty()) return fail(stored_error);
    if (!reply) return fail(reply.error());
    if (reply->status < 200 || reply->status > 299) {
        const char* reason = http_reason_phrase(reply->status);
        // 404 gives "404 Not Found"; a code without a phrase, such as 599, gives just "599".
        std::string status = *reason ? fmt::format("{} {}", reply->status, reason) : std::to_string(reply->status);
        return fail(fmt::format("`Download request failed with status: {}`", status));
    }
    if (!reply->body_complete)
        return fail(fmt::format("the update package is larger than the limit of {} bytes", config.package_limit));
    // Closing comes before the signature check: a write error that shows up only at close() still
    // fails the download, and append() refuses further bytes from here on.
    if (auto closed = (*package)->done(); !closed) return fail(closed.error());
    if (auto verified = verify_update_file(config.public_key, update, **package); !verified)
        return fail(verified.error());
    // package is the Result, not the pointer, so the shared_ptr inside is moved out explicitly.
    return std::move(*package);
}

// Opens the file again by its path, so the check covers what is on disk and not the bytes as they
// arrived. The update's version goes in with the signature, and the descriptor is closed whatever
// the outcome.
Result<void> verify_update_file(std::string_view public_key, const FoundUpdate& update, const UpdatePackage& package) {
    auto fd = package.open_for_reading();
    if (!fd) return fail(fd.error());
    auto verified = verify_update_package_fd(public_key, update.signature, *fd, update.version);
    ::close(*fd);
    return verified;
}

// Gives text for messages only. It never returns null: an unlisted code gives "", which
// download_update() tests through the first character. The strings are literals, so the pointer
// stays valid and must not be freed.
const char* http_reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace talven

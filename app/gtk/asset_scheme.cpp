/*
 * Answers WebKit's requests for the program's own scheme from memory. Registration keeps the
 * lookup and the policy text in one heap object, which WebKit hands back to the handler with each
 * request. The handler turns the URI into a path, looks it up, fills in the nonces and finishes
 * the request, either with a not-found error or with a 200 response.
 */
#include "gtk/asset_scheme.h"

#include <memory>

#include <libsoup/soup.h>

#include "gtk/page_policy.h"

namespace talven::gtk {

namespace {

struct Scheme {
    AssetLookup lookup;
    std::string policy;
};

void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* scheme = static_cast<Scheme*>(data);
    std::string path = asset_path_of(webkit_uri_scheme_request_get_uri(request));
    std::optional<ServedAsset> asset;
    // An empty path skips the lookup and ends in the same not-found error, which then names the
    // whole URI.
    if (!path.empty()) asset = scheme->lookup(path);
    if (!asset) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the program's page",
                                    path.empty() ? webkit_uri_scheme_request_get_uri(request) : path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    NoncedPage page = apply_nonces(asset->content, scheme->policy, fresh_nonce(), fresh_nonce());
    // The body goes on the heap because the stream can be read after this function returns; the
    // GBytes owns the string and deletes it with its last reference.
    auto* body = new std::string(std::move(page.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    std::string mime(asset->content_type);
    // "text/html; charset=utf-8" becomes "text/html"; "image/png" has no semicolon, so find gives
    // npos and the whole text stays. The header below keeps the full text.
    std::string bare = mime.substr(0, mime.find(';'));
    webkit_uri_scheme_response_set_content_type(response, bare.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", page.policy.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only this function's own references; WebKit holds its own while it still reads
    // the response.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, AssetLookup lookup, std::string policy) {
    // Lives as long as the context, which lives as long as the process.
    auto* scheme = new Scheme{std::move(lookup), std::move(policy)};
    std::string name(OWN_SCHEME);
    webkit_web_context_register_uri_scheme(context, name.c_str(), serve, scheme, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
}

}  // namespace talven::gtk

#include "gtk/bridge.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "gtk/page_policy.h"

namespace talven::gtk {

namespace {

constexpr const char* HANDLER = "talven";

// The bridge keeps what it needs from the page's globals at document start,
// so a page script that replaces JSON or postMessage later cannot read the
// token. Answers come back as the text of {ok, value} or {ok: false, error},
// parsed here: one string crosses into the page rather than an object tree
// built value by value, whose memory WebKit never fully gives back. A
// refused call rejects the message itself. Either way the page's promise is
// rejected with the error text alone.
constexpr const char* BRIDGE_SOURCE = R"JS((() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talven;
  if (!handler || window.__BRIDGE__) return;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const token = "__TOKEN__";
  const listeners = new Map();
  let nextId = 1;
  const call = (name, args, event) =>
    post(stringify({ name: String(name), args: args === undefined ? {} : args, event, token })).then(
      (text) => {
        let reply = null;
        try { reply = parse(text); } catch (e) { throw "the command's answer is not JSON"; }
        if (reply && reply.ok === true) return reply.value;
        throw reply ? reply.error : "no answer";
      },
      (refused) => {
        throw refused && refused.message !== undefined ? refused.message : String(refused);
      });
  const invoke = (cmd, args) => call(cmd, args);
  const listen = (event, handlerFn) => {
    const name = String(event);
    return call("plugin:event|listen", {}, name).then(() => {
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push({ id, handlerFn });
      return () => {
        const list = listeners.get(name) || [];
        listeners.set(name, list.filter((l) => l.id !== id));
      };
    });
  };
  const emit = (name, payloadText) => {
    const list = listeners.get(name);
    if (!list || list.length === 0) return;
    let payload = null;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (const l of list.slice()) {
      try { l.handlerFn({ event: name, id: l.id, payload }); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__TALVEN_EMIT__", { value: emit });
  const bridge = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({ listen }),
  });
  Object.defineProperty(window, "__BRIDGE__", { value: bridge, enumerable: true });
})();)JS";

// The random token of this process, as hex.
std::string make_token() {
    return std::to_string(fresh_nonce()) + std::to_string(fresh_nonce());
}

struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string json;     // the reply object's text
    std::string refusal;  // when set, the call is rejected with it
};

gboolean send_reply(gpointer data) {
    std::unique_ptr<PendingReply> p(static_cast<PendingReply*>(data));
    if (!p->refusal.empty()) {
        webkit_script_message_reply_return_error_message(p->reply, p->refusal.c_str());
        webkit_script_message_reply_unref(p->reply);
        g_object_unref(p->context);
        return G_SOURCE_REMOVE;
    }
    JSCValue* value = jsc_value_new_string(p->context, p->json.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    return G_SOURCE_REMOVE;
}

// Queues the reply on the main loop; safe from any thread.
void queue_reply(WebKitScriptMessageReply* reply, JSCContext* context, std::string json,
                 std::string refusal = {}) {
    auto* p = new PendingReply{reply, context, std::move(json), std::move(refusal)};
    g_idle_add_full(G_PRIORITY_DEFAULT, send_reply, p, nullptr);
}

std::string ok_json(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }

std::string error_reply_json(const std::string& text) {
    nlohmann::json j{{"ok", false}, {"error", text}};
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Queued by emit() on any thread, delivered on the main thread.
struct Bridge::PendingEvent {
    Bridge* bridge;
    std::string name;
    std::string payload;
};

gboolean Bridge::deliver_event(gpointer data) {
    std::unique_ptr<PendingEvent> e(static_cast<PendingEvent*>(data));
    // The view is gone once the window closed; what is still queued then
    // has nobody to go to.
    WebKitWebView* view = e->bridge->view_;
    if (!view) return G_SOURCE_REMOVE;
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_own_page(uri)) return G_SOURCE_REMOVE;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "name", "s", e->name.c_str());
    g_variant_dict_insert(&args, "payload", "s", e->payload.c_str());
    webkit_web_view_call_async_javascript_function(
        view, "if (typeof __TALVEN_EMIT__ === 'function') __TALVEN_EMIT__(name, payload);", -1,
        g_variant_dict_end(&args), nullptr, "talven://app/bridge-event", nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

namespace {

void on_view_destroyed(GtkWidget*, gpointer self) { static_cast<Bridge*>(self)->forget_view(); }

}  // namespace

std::string bridge_script(const std::string& token) {
    std::string source = BRIDGE_SOURCE;
    source.replace(source.find("__TOKEN__"), 9, token);
    return source;
}

Bridge::Bridge(WebKitWebView* view, CommandSink sink, std::string token)
    : view_(view), sink_(std::move(sink)), token_(std::move(token)) {}

Bridge* Bridge::install(WebKitWebView* view, CommandSink sink) {
    auto* bridge = new Bridge(view, std::move(sink), make_token());
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
    g_signal_connect(manager, "script-message-with-reply-received::talven", G_CALLBACK(on_message), bridge);
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, HANDLER, nullptr);
    std::string own = std::string(OWN_ORIGIN) + "/*";
    const gchar* allow[] = {own.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(bridge->token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), bridge);
    return bridge;
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer self) {
    static_cast<Bridge*>(self)->handle(value, reply);
    return TRUE;
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    webkit_script_message_reply_ref(reply);
    g_object_ref(context);

    std::string name = "(unnamed call)";
    std::string event;
    nlohmann::json args = nlohmann::json::object();
    bool has_token = false;
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        nlohmann::json msg = nlohmann::json::parse(text ? text : "", nullptr, false);
        g_free(text);
        if (msg.is_object()) {
            if (msg.contains("name") && msg["name"].is_string()) name = msg["name"].get<std::string>();
            if (msg.contains("event") && msg["event"].is_string()) event = msg["event"].get<std::string>();
            if (msg.contains("args")) args = std::move(msg["args"]);
            has_token = msg.contains("token") && msg["token"].is_string() && msg["token"].get<std::string>() == token_;
        }
    }
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    bool own_page = has_token && uri && is_own_page(uri);

    CallDecision decision = decide_call(name, event, own_page);
    switch (decision.route) {
        case CallRoute::Refused:
            queue_reply(reply, context, {}, decision.refusal);
            return;
        case CallRoute::Listen:
        case CallRoute::Unlisten:
            // Events go to every page of the window; the bridge keeps the
            // handlers, so a granted subscription needs nothing here.
            queue_reply(reply, context, ok_json("null"));
            return;
        case CallRoute::Dispatch:
            break;
    }
    Responder responder([reply, context](CommandResult result) {
        if (result.ok()) {
            queue_reply(reply, context, ok_json(result.value().text));
        } else {
            queue_reply(reply, context, error_reply_json(result.error()));
        }
    });
    sink_(name, std::move(args), responder);
}

void Bridge::emit(const std::string& name, std::string payload_json) {
    auto* e = new PendingEvent{this, name, std::move(payload_json)};
    g_idle_add_full(G_PRIORITY_DEFAULT, deliver_event, e, nullptr);
}

}  // namespace talven::gtk

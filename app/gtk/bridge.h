// The page's way to the core: the object __BRIDGE__ (core.invoke and
// event.listen), put into the main frame of the program's page at document
// start, over a script-message handler with reply.
//
// Every call carries the token that only the injected bridge knows; a call
// without it (another frame, a direct postMessage) or from a page that is
// not the program's own is refused with a text naming the function, as is
// every shell or plugin function the page has no permission for (see
// decide_call). Permitted command calls go to the dispatcher and are
// answered on the main thread, whichever thread answers them.
//
// Events go to the page as arguments of a fixed function call, never as
// script text.
//
// Threads: install() and the message handler on the main thread; emit()
// from any thread (it queues on the main loop and returns).
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "shell/responder.h"

namespace talven::gtk {

// Hands one permitted command call to the dispatcher: its name, its
// arguments (a JSON value), and the responder that answers it once.
using CommandSink = std::function<void(const std::string& name, nlohmann::json args, Responder responder)>;

class Bridge {
public:
    // Registers the handler and the bridge script on the view's content
    // manager. The bridge lives as long as the process.
    static Bridge* install(WebKitWebView* view, CommandSink sink);

    // Queues the event `name` with `payload_json` for the page; events
    // that reach the main loop after the view is gone are dropped.
    void emit(const std::string& name, std::string payload_json);

    // Main thread: the view is being destroyed.
    void forget_view() { view_ = nullptr; }

private:
    struct PendingEvent;
    static gboolean deliver_event(gpointer data);
    Bridge(WebKitWebView* view, CommandSink sink, std::string token);
    static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    void handle(JSCValue* value, WebKitScriptMessageReply* reply);

    WebKitWebView* view_;  // main thread only; null once the view is destroyed
    CommandSink sink_;
    std::string token_;
};

// The bridge's script with `token` in it.
std::string bridge_script(const std::string& token);

}  // namespace talven::gtk

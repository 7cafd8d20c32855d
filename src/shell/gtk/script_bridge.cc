/*
 * Connects the application's pages to the native shell in both directions. `ScriptBridge::install`
 * injects a script into a view's content manager and opens the `drukvink` message channel; the
 * constructor then answers each command message on that channel by running it through the runner
 * and replying with JSON or with error text. `deliver` goes the other way and calls the page's
 * hidden deliver function with an event name and its payload as JSON text. `install` must run
 * before the view is built, because the constructor listens on the channel that `install`
 * registers.
 */
#include "shell/gtk/script_bridge.h"

#include <exception>
#include <string_view>

#include <webkit2/webkit2.h>

#include "shell/gtk/app_assets.h"
#include "shell/gtk/gobject_ptr.h"

namespace drukvink::shell::gtk {

namespace {

// Must match `handlers.drukvink` in the injected script and the detail of the signal the
// constructor connects to.
constexpr const char* kChannel = "drukvink";

// The page's view of the shell. Commands travel as JSON text over the reply channel, so the
// page's promise settles with the command's answer; events arrive through the hidden deliver
// function, one JSON text per event.
constexpr const char* kBridgeScript = R"js(
(function () {
    "use strict";
    const handlers = window.webkit && window.webkit.messageHandlers;
    const channel = handlers ? handlers.drukvink : undefined;
    const listeners = new Map();

    function errorText(error) {
        if (typeof error === "string") return error;
        if (error && typeof error.message === "string") return error.message;
        return String(error);
    }

    function invoke(command, args) {
        if (!channel) return Promise.reject("the command channel is not available");
        let message;
        try {
            message = JSON.stringify({
                command: String(command),
                args: args === undefined ? {} : args,
            });
        } catch (error) {
            return Promise.reject(errorText(error));
        }
        return channel.postMessage(message).catch(function (error) {
            throw errorText(error);
        });
    }

    function listen(event, handler) {
        if (typeof handler !== "function") throw new TypeError("the handler is not a function");
        const name = String(event);
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(handler);
    }

    function deliver(event, payloadText) {
        const subscribed = listeners.get(event);
        if (!subscribed) return;
        const payload = JSON.parse(payloadText);
        for (const handler of subscribed.slice()) {
            try {
                handler(payload);
            } catch (error) {
                console.error(error);
            }
        }
    }

    Object.defineProperty(window, "drukvink", {
        value: Object.freeze({ invoke: invoke, listen: listen }),
        enumerable: true,
    });
    Object.defineProperty(window, "__drukvinkDeliver", { value: deliver });
})();
)js";

// The names `event` and `payload` are the keys of the argument dictionary built in `deliver`,
// which turns them into parameters of this function body.
constexpr const char* kDeliverBody =
    "const deliver = window.__drukvinkDeliver;"
    "if (typeof deliver === 'function') deliver(event, payload);";

// Invalid UTF-8 in a text becomes U+FFFD rather than an exception.
std::string json_text(const Json& value) {
    // Compact output with no indentation and no escaping of non-ASCII text, so non-ASCII
    // characters pass through as UTF-8.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string valid_utf8(const std::string& text) {
    // GVariant strings and the reply's error message must be valid UTF-8, so invalid bytes are
    // replaced before either is made.
    GCharPtr valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())));
    return valid.get();
}

// A command message that passed `parse_call`'s checks: a string name and an object of arguments.
struct CommandCall {
    std::string name;
    Json arguments;
};

Result<CommandCall> parse_call(JSCValue* message) {
    if (!jsc_value_is_string(message)) return failure("malformed command message");
    GCharPtr text(jsc_value_to_string(message));
    // With exceptions off, bad JSON gives a discarded value, which the next line rejects along
    // with any non-object.
    Json call = Json::parse(text.get(), nullptr, false);
    if (call.is_discarded() || !call.is_object()) return failure("malformed command message");
    const auto name = call.find("command");
    if (name == call.end() || !name->is_string()) return failure("the command has no name");
    const auto arguments = call.find("args");
    // The script sends `{}` when `args` is omitted, so only an explicit non-object fails:
    // `{"command":"x","args":[1]}` answers "the arguments of x are not an object".
    if (arguments == call.end() || !arguments->is_object()) {
        return failure("the arguments of " + name->get<std::string>() + " are not an object");
    }
    return CommandCall{name->get<std::string>(), *arguments};
}

bool shows_own_page(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    // A prefix test against the app page URI, so commands are refused once the view has navigated
    // anywhere else.
    return uri != nullptr && std::string_view(uri).starts_with(app_page_uri(""));
}

}  // namespace

ScriptBridge::ScriptBridge(WebKitWebView* view, CommandRunner runner)
    : view_(view), runner_(std::move(runner)) {
    // Each handler returns TRUE, meaning it has replied and the message is settled.
    handler_id_ = g_signal_connect(
        webkit_web_view_get_user_content_manager(view_),
        "script-message-with-reply-received::drukvink",
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message,
                       WebKitScriptMessageReply* reply, gpointer self) -> gboolean {
            auto* bridge = static_cast<ScriptBridge*>(self);
            // Stays the answer unless the view shows one of the application's pages, so other
            // content never reaches the runner.
            Result<Json> answer = failure("commands are only open to the application's pages");
            if (shows_own_page(bridge->view_)) {
                auto call = parse_call(message);
                if (!call) {
                    answer = failure(call.error());
                } else {
                    // A handler's exception must not unwind through the engine.
                    try {
                        answer = bridge->runner_(call->name, call->arguments);
                    } catch (const std::exception& error) {
                        answer = failure(call->name + " failed: " + error.what());
                    }
                }
            }
            // The page's promise rejects with this text.
            if (!answer) {
                webkit_script_message_reply_return_error_message(
                    reply, valid_utf8(answer.error()).c_str());
                return TRUE;
            }
            const std::string text = json_text(*answer);
            // The answer is built in the context of the message it replies to.
            auto value =
                adopt(jsc_value_new_from_json(jsc_value_get_context(message), text.c_str()));
            // When no value can be built from the answer's text, the promise still settles, with a
            // fixed error.
            if (!value) {
                webkit_script_message_reply_return_error_message(reply, "unreadable answer");
                return TRUE;
            }
            webkit_script_message_reply_return_value(reply, value.get());
            return TRUE;
        }),
        this);
}

ScriptBridge::~ScriptBridge() {
    // Disconnecting keeps later messages from reaching a destroyed bridge; this needs `view_` to
    // be alive at this point.
    g_signal_handler_disconnect(webkit_web_view_get_user_content_manager(view_), handler_id_);
}

void ScriptBridge::install(WebKitUserContentManager* manager) {
    // Restricts the script to pages whose URI matches the app's page pattern; the list ends with a
    // null entry.
    const std::string pattern = app_page_uri("*");
    const char* const allow_list[] = {pattern.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The manager keeps the script after it is added, so this reference can be dropped.
    webkit_user_script_unref(script);
    // A null world name registers the channel in the page's default script world, the same world
    // the injected script runs in.
    webkit_user_content_manager_register_script_message_handler_with_reply(manager, kChannel,
                                                                           nullptr);
}

// Nothing here waits for the page, and no page-side result reaches the caller.
void ScriptBridge::deliver(const std::string& event, const Json& payload) {
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&arguments, "{sv}", "event",
                          g_variant_new_string(valid_utf8(event).c_str()));
    g_variant_builder_add(&arguments, "{sv}", "payload",
                          g_variant_new_string(json_text(payload).c_str()));
    // A length of -1 means the body ends at its terminating null.
    webkit_web_view_call_async_javascript_function(
        view_, kDeliverBody, -1, g_variant_builder_end(&arguments), nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
            // A page that is still loading or has no listener simply misses the event.
            GError* raw_error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(view), result, &raw_error);
            // The error and any returned value are freed and otherwise ignored.
            GErrorPtr error(raw_error);
            if (value != nullptr) g_object_unref(value);
        },
        nullptr);
}

}  // namespace drukvink::shell::gtk

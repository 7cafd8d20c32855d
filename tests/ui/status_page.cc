/*
 * Drives the status page in a WebKitGTK view by running the GLib main loop by hand. The
 * constructor builds an ephemeral web context with the shell's app scheme, injects a fake bridge
 * at document start so that window.drukvink exists before the page's own scripts run, and puts the
 * view in an off-screen window. Every page method goes through eval, which starts an asynchronous
 * evaluation and pumps the main loop in pump_until until the callback has stored the answer.
 * wait_until polls eval, and calls, resolve, reject, emit and click each build an expression over
 * the bridge's drukvinkTest object, so load comes first.
 */
#include "ui/status_page.h"

#include <memory>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/app_assets.h"

namespace drukvink::test_support {

namespace {

// Stands in for the shell's script bridge: it keeps every invocation with its promise, so
// the test decides when and how each call is answered, and it keeps the event listeners, so
// the test can send events. It also notes every content-security-policy violation.
constexpr const char* kFakeBridge = R"js(
(function () {
    "use strict";
    const calls = [];
    const settlers = [];
    const listeners = new Map();
    const violations = [];
    document.addEventListener("securitypolicyviolation", function (event) {
        violations.push(event.violatedDirective + " " + event.blockedURI);
    });
    function settle(index, how, value) {
        const settler = settlers[index];
        if (!settler || settler.done) throw new Error("call " + index + " is not pending");
        settler.done = true;
        settler[how](value);
    }
    window.drukvinkTest = {
        calls: calls,
        violations: violations,
        resolve: function (index, value) { settle(index, "resolve", value); },
        reject: function (index, text) { settle(index, "reject", text); },
        emit: function (event, payload) {
            for (const handler of listeners.get(event) || []) handler(payload);
        },
    };
    window.drukvink = {
        invoke: function (command, args) {
            calls.push({ command: command, args: JSON.parse(JSON.stringify(args)) });
            return new Promise(function (resolve, reject) {
                settlers.push({ resolve: resolve, reject: reject, done: false });
            });
        },
        listen: function (event, handler) {
            if (!listeners.has(event)) listeners.set(event, []);
            listeners.get(event).push(handler);
        },
    };
})();
)js";

// The answer of one asynchronous evaluation. It is shared with the callback, which may come
// after the waiting side has given up.
struct Evaluation {
    // Set only by the callback. Exactly one of json (the value's JSON text) and error is filled
    // before it.
    bool done = false;
    std::string json;
    std::string error;
};

// Timer callback: writes true through the pointer and returns G_SOURCE_REMOVE, so each timer fires
// at most once. The bool must still exist when it fires.
gboolean set_flag(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

}  // namespace

StatusPage::StatusPage() {
    // An ephemeral context keeps no website data on disk, so one page's storage cannot reach the
    // next.
    context_ = webkit_web_context_new_ephemeral();
    shell::gtk::register_app_scheme(context_);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected into the top frame at document start with no allow or block lists, so the bridge is
    // in place before any page script can call invoke or listen.
    WebKitUserScript* bridge =
        webkit_user_script_new(kFakeBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    // The content manager holds its own reference to the script.
    webkit_user_script_unref(bridge);

    // The context and content manager are construct-time properties, hence g_object_new. The view
    // keeps the content manager alive after our reference is dropped, and the sink gives this
    // object a strong reference to the view.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_ref_sink(view_);

    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                         if (event == WEBKIT_LOAD_FINISHED)
                             static_cast<StatusPage*>(self)->load_finished_ = true;
                     }),
                     this);
    // A failed load is stored as "uri: message". pump_until checks it before the flag, so a
    // failure is reported as an error, not as a finished load. FALSE lets WebKit's own handling
    // run as well.
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                                    gpointer self) -> gboolean {
                         static_cast<StatusPage*>(self)->load_error_ =
                             std::string(uri) + ": " + error->message;
                         return FALSE;
                     }),
                     this);

    // The window is only a parent for the view. Taking a reference keeps the pointer valid until
    // the destructor's unref, after gtk_widget_destroy.
    window_ = gtk_offscreen_window_new();
    g_object_ref_sink(window_);
    gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, kInitialHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
}

// The window is destroyed first, which takes the view out of it. The remaining references are then
// dropped, and pending main-loop work is drained.
StatusPage::~StatusPage() {
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_object_unref(view_);
    g_object_unref(context_);
    // Let the engine finish tearing down before the next page starts.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// Blocks in g_main_context_iteration until the flag is set, the timeout timer fires, or a load
// error appears. A load error wins over a timeout, and it stays set, so every later wait on this
// page throws at once.
void StatusPage::pump_until(bool& flag, std::chrono::milliseconds timeout, std::string_view what) {
    bool timed_out = false;
    const guint timer = g_timeout_add(static_cast<guint>(timeout.count()), set_flag, &timed_out);
    while (!flag && !timed_out && load_error_.empty())
        g_main_context_iteration(nullptr, TRUE);
    // A fired timer has already removed itself, so only a pending one is removed.
    if (!timed_out) g_source_remove(timer);
    if (!load_error_.empty()) throw PageError("the page did not load: " + load_error_);
    if (!flag) throw PageError("timed out waiting for " + std::string(what));
}

void StatusPage::load() {
    webkit_web_view_load_uri(view_, shell::gtk::app_page_uri("status-window.html").c_str());
    pump_until(load_finished_, kTimeout, "the page to load");
    if (!wait_until("drukvinkTest.calls.some(c => c.command === 'request_status') && "
                    "drukvinkTest.calls.some(c => c.command === 'fit_window')")) {
        throw PageError("the page did not ask for its status and fit its window; calls: " +
                        calls().dump());
    }
}

nlohmann::json StatusPage::eval(std::string_view expression) {
    // The Evaluation lives in a shared_ptr. A heap copy of it goes to the callback as user data
    // and is adopted there by a unique_ptr, so a late answer still writes into a live object after
    // eval has thrown.
    auto evaluation = std::make_shared<Evaluation>();
    // Passing the length means the string_view needs no terminator. With no world name, the
    // expression runs in the default world, where the injected bridge lives.
    webkit_web_view_evaluate_javascript(
        view_, expression.data(), static_cast<gssize>(expression.size()), nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Evaluation>> holder(
                static_cast<std::shared_ptr<Evaluation>*>(data));
            Evaluation& answer = **holder;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value == nullptr) {
                answer.error = error != nullptr ? error->message : "no value";
                if (error != nullptr) g_error_free(error);
            } else {
                // jsc_value_to_json gives null for undefined, which becomes the JSON text "null".
                char* json = jsc_value_to_json(value, 0);
                answer.json = json != nullptr ? json : "null";
                g_free(json);
                g_object_unref(value);
            }
            answer.done = true;
        },
        new std::shared_ptr<Evaluation>(evaluation));
    pump_until(evaluation->done, kTimeout, "the script " + std::string(expression));
    if (!evaluation->error.empty()) {
        throw PageError("the script " + std::string(expression) + " failed: " + evaluation->error);
    }
    return nlohmann::json::parse(evaluation->json);
}

bool StatusPage::wait_until(std::string_view condition, std::chrono::milliseconds timeout) {
    // Boolean() makes the answer a JSON boolean. Anything but true means "not yet". The deadline
    // is checked only after an evaluation, so even a zero timeout evaluates the condition once.
    const std::string check = "Boolean(" + std::string(condition) + ")";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (eval(check) == true) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        bool tick = false;
        // A 20 ms pause between checks lets the page run timers and layout.
        g_timeout_add(20, set_flag, &tick);
        pump_until(tick, kTimeout, "a tick of the main loop");
    }
}

nlohmann::json StatusPage::calls() {
    return eval("drukvinkTest.calls");
}

nlohmann::json StatusPage::calls_of(std::string_view command) {
    nlohmann::json found = nlohmann::json::array();
    for (const auto& call : calls()) {
        if (call["command"] == command) found.push_back(call["args"]);
    }
    return found;
}

// Scans from the end, so the latest call wins. The index is valid for resolve and reject because
// invoke pushes to calls and settlers together. Example: [request_status, fit_window, fit_window]
// gives 2 for fit_window.
std::size_t StatusPage::last_call_of(std::string_view command) {
    const nlohmann::json all = calls();
    for (std::size_t i = all.size(); i > 0; --i) {
        if (all[i - 1]["command"] == command) return i - 1;
    }
    throw PageError("the page never invoked " + std::string(command));
}

void StatusPage::resolve(std::size_t call, const nlohmann::json& result) {
    // A JSON dump is a valid JavaScript literal. Settling a call a second time makes the page
    // throw, which eval turns into a PageError.
    eval("drukvinkTest.resolve(" + std::to_string(call) + ", " + result.dump() + ")");
}

void StatusPage::reject(std::size_t call, std::string_view error_text) {
    // The text is JSON-quoted, so the promise is rejected with a plain string, not an Error.
    eval("drukvinkTest.reject(" + std::to_string(call) + ", " + nlohmann::json(error_text).dump() +
         ")");
}

void StatusPage::emit(std::string_view event, const nlohmann::json& payload) {
    // Handlers run synchronously in the order they were registered. An event without listeners
    // does nothing.
    eval("drukvinkTest.emit(" + nlohmann::json(event).dump() + ", " + payload.dump() + ")");
}

void StatusPage::click(std::string_view element_id) {
    eval("document.getElementById(" + nlohmann::json(element_id).dump() + ").click()");
}

void StatusPage::resize(int height) {
    // The off-screen window takes exactly its child's requested size.
    gtk_widget_set_size_request(GTK_WIDGET(view_), kWidth, height);
    // Exact equality: a height the view cannot take ends in a PageError after the timeout.
    if (!wait_until("window.innerHeight === " + std::to_string(height))) {
        throw PageError("the view did not take the height " + std::to_string(height));
    }
}

void StatusPage::save_snapshot(const std::filesystem::path& png) {
    // The same ownership pattern as Evaluation: the shared state outlives a wait that gave up.
    struct Snapshot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
        std::string error;
    };
    auto snapshot = std::make_shared<Snapshot>();
    // Only the visible region is captured, so the view must already have the content's height.
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Snapshot>> holder(
                static_cast<std::shared_ptr<Snapshot>*>(data));
            GError* error = nullptr;
            (*holder)->surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error != nullptr) {
                (*holder)->error = error->message;
                g_error_free(error);
            }
            (*holder)->done = true;
        },
        new std::shared_ptr<Snapshot>(snapshot));
    pump_until(snapshot->done, kTimeout, "a snapshot");
    if (snapshot->surface == nullptr) throw PageError("no snapshot: " + snapshot->error);
    // The surface is freed whether or not writing succeeded, before the status is checked.
    const cairo_status_t written = cairo_surface_write_to_png(snapshot->surface, png.c_str());
    cairo_surface_destroy(snapshot->surface);
    if (written != CAIRO_STATUS_SUCCESS) {
        throw PageError("could not write " + png.string() + ": " + cairo_status_to_string(written));
    }
}

}  // namespace drukvink::test_support

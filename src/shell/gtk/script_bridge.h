#pragma once

#include <functional>
#include <string>

#include "shell/shell.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the toolkit's own type names, declared ahead
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::shell::gtk {

// Runs a page's command by name; the answer goes back to the page's promise.
using CommandRunner = std::function<Result<Json>(const std::string& name, const Json& arguments)>;

// The script bridge of our pages: a global `drukvink` object with `invoke(command, args)`, whose
// promise settles with the command's result or error text, and `listen(event, handler)`. The
// bridge is injected into pages of the app scheme only, before their own scripts run, and its
// commands reach the runner only while the view shows a page of ours.
class ScriptBridge {
public:
    ScriptBridge(WebKitWebView* view, CommandRunner runner);
    ~ScriptBridge();
    ScriptBridge(const ScriptBridge&) = delete;
    ScriptBridge& operator=(const ScriptBridge&) = delete;

    // Adds the bridge to a view's content manager; call before the view loads anything.
    static void install(WebKitUserContentManager* manager);

    // Hands an application event to the page's listeners. The payload travels as an argument of
    // the call, so no part of it is ever read as script.
    void deliver(const std::string& event, const Json& payload);

private:
    WebKitWebView* view_;
    CommandRunner runner_;
    unsigned long handler_id_ = 0;
};

}  // namespace drukvink::shell::gtk

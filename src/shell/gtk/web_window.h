#pragma once

#include <memory>
#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/gtk/script_bridge.h"
#include "shell/shell.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the toolkit's own type names, declared ahead
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::shell::gtk {

// What a window needs from the shell that owns it.
class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual Result<Json> run_command(const std::string& name, const Json& arguments) = 0;
    // The user asked to close the window; true keeps it.
    virtual bool close_requested(const std::string& label) = 0;
    // The window is gone (closed and destroyed).
    virtual void window_destroyed(const std::string& label) = 0;
};

// A top-level window showing one of the application's pages in a web view.
class WebWindow {
public:
    static Result<std::unique_ptr<WebWindow>> create(const WindowSpec& spec,
                                                     WebKitWebContext* context, WindowHost& host,
                                                     bool skip_taskbar);
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    void show();
    void focus();
    void hide();
    // Logical pixels times the scale factor.
    [[nodiscard]] Size inner_size() const;
    [[nodiscard]] double scale_factor() const;
    void set_inner_size(Size logical);
    void set_skip_taskbar(bool skip);
    void deliver(const std::string& event, const Json& payload);

private:
    WebWindow(const WindowSpec& spec, WebKitWebContext* context, WindowHost& host);
    void connect_signals();
    // Moves the web view into the container (the window or the off-screen holder).
    void place_view(GtkWidget* container);

    std::string label_;
    WindowHost& host_;
    bool resizable_;
    bool maximizable_;
    bool minimizable_;
    int width_;  // logical size last asked for
    int height_;
    GObjectPtr<GtkWidget> window_;
    // While the window is hidden its page lives here, off screen at the same size, so that it
    // keeps laying itself out and measuring its content as it would on screen.
    GObjectPtr<GtkWidget> offscreen_;
    GObjectPtr<WebKitWebView> view_;
    std::unique_ptr<ScriptBridge> bridge_;
    bool destroyed_ = false;
};

}  // namespace drukvink::shell::gtk

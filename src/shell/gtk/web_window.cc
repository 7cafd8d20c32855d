#include "shell/gtk/web_window.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk/app_assets.h"

namespace drukvink::shell::gtk {

namespace {

int whole_pixels(double logical) {
    return static_cast<int>(std::max(1L, std::lround(logical)));
}

GdkRGBA to_rgba(Rgb colour) {
    return GdkRGBA{colour.red / 255.0, colour.green / 255.0, colour.blue / 255.0, 1.0};
}

// Our pages may navigate among themselves; everything else (links out, pop-ups) stays shut, so
// the command bridge never serves content from elsewhere.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !std::string_view(uri).starts_with(app_page_uri(""))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowSpec& spec,
                                                     WebKitWebContext* context, WindowHost& host,
                                                     bool skip_taskbar) {
    if (!has_app_asset(spec.page)) return failure("no such page: " + spec.page);
    if (!(spec.width >= 1 && spec.height >= 1)) {
        return failure("the window size is not positive");
    }
    std::unique_ptr<WebWindow> window(new WebWindow(spec, context, host));
    window->set_skip_taskbar(skip_taskbar);
    if (spec.visible) window->show();
    return window;
}

WebWindow::WebWindow(const WindowSpec& spec, WebKitWebContext* context, WindowHost& host)
    : label_(spec.label),
      host_(host),
      resizable_(spec.resizable),
      maximizable_(spec.maximizable),
      minimizable_(spec.minimizable),
      width_(whole_pixels(spec.width)),
      height_(whole_pixels(spec.height)) {
    // GTK keeps top-level windows alive itself; this reference lets the object outlive a close.
    window_ = adopt(GTK_WIDGET(g_object_ref(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, spec.title.c_str());

    // The window paints the page's colour too, so nothing flashes white before the page draws.
    const GdkRGBA background = to_rgba(spec.background);
    auto css = adopt(gtk_css_provider_new());
    GCharPtr colour(gdk_rgba_to_string(&background));
    const std::string rule = std::string("window { background-color: ") + colour.get() + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()),
                                   GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    auto content = adopt(webkit_user_content_manager_new());
    ScriptBridge::install(content.get());
    view_ = adopt_floating(
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                     "user-content-manager", content.get(), nullptr)));
    webkit_web_view_set_background_color(view_.get(), &background);
    WebKitSettings* web_settings = webkit_web_view_get_settings(view_.get());
    webkit_settings_set_enable_developer_extras(web_settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
    // A small page with one pulsing dot draws cheaply in software. Composited through GL it
    // took a third of a core for as long as the window was open on a machine without a GPU
    // (Mesa's software renderer), against 7 % drawn in software.
    webkit_settings_set_hardware_acceleration_policy(web_settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    bridge_ = std::make_unique<ScriptBridge>(
        view_.get(), [this](const std::string& name, const Json& arguments) {
            return host_.run_command(name, arguments);
        });

    offscreen_ = adopt_floating(gtk_offscreen_window_new());
    gtk_widget_show(GTK_WIDGET(view_.get()));
    place_view(offscreen_.get());
    gtk_widget_show(offscreen_.get());
    set_inner_size(Size{static_cast<double>(width_), static_cast<double>(height_)});
    connect_signals();
    webkit_web_view_load_uri(view_.get(), app_page_uri(spec.page).c_str());
}

void WebWindow::connect_signals() {
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(window_.get(), "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                         auto* window = static_cast<WebWindow*>(self);
                         return window->host_.close_requested(window->label_) ? TRUE : FALSE;
                     }),
                     this);
    g_signal_connect(window_.get(), "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                         auto* window = static_cast<WebWindow*>(self);
                         window->destroyed_ = true;
                         window->host_.window_destroyed(window->label_);
                     }),
                     this);
    // Window-manager functions can only be trimmed once the window exists on the display.
    g_signal_connect(window_.get(), "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer self) {
                         auto* window = static_cast<WebWindow*>(self);
                         if (window->maximizable_ && window->minimizable_ && window->resizable_)
                             return;
                         int removed = 0;
                         if (!window->maximizable_) removed |= GDK_FUNC_MAXIMIZE;
                         if (!window->minimizable_) removed |= GDK_FUNC_MINIMIZE;
                         if (!window->resizable_) removed |= GDK_FUNC_RESIZE;
                         // With GDK_FUNC_ALL set, the other flags name what is taken away.
                         gdk_window_set_functions(
                             gtk_widget_get_window(widget),
                             static_cast<GdkWMFunction>(GDK_FUNC_ALL | removed));
                     }),
                     this);
}

WebWindow::~WebWindow() {
    g_signal_handlers_disconnect_by_data(window_.get(), this);
    bridge_.reset();
    if (!destroyed_) gtk_widget_destroy(window_.get());
    gtk_widget_destroy(offscreen_.get());
}

void WebWindow::place_view(GtkWidget* container) {
    GtkWidget* view = GTK_WIDGET(view_.get());
    GtkWidget* parent = gtk_widget_get_parent(view);
    if (parent == container) return;
    // view_ holds a reference of its own, so the view survives the move.
    if (parent != nullptr) gtk_container_remove(GTK_CONTAINER(parent), view);
    gtk_container_add(GTK_CONTAINER(container), view);
}

void WebWindow::show() {
    place_view(window_.get());
    gtk_widget_show(window_.get());
}

void WebWindow::focus() {
    place_view(window_.get());
    gtk_window_present(GTK_WINDOW(window_.get()));
}

void WebWindow::hide() {
    gtk_widget_hide(window_.get());
    place_view(offscreen_.get());
}

Size WebWindow::inner_size() const {
    int width = width_;
    int height = height_;
    // Until the window is on screen, its size is the one it will open with.
    if (gtk_widget_get_mapped(window_.get())) {
        gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    }
    const double scale = scale_factor();
    return Size{width * scale, height * scale};
}

double WebWindow::scale_factor() const {
    return gtk_widget_get_scale_factor(window_.get());
}

void WebWindow::set_inner_size(Size logical) {
    width_ = whole_pixels(logical.width);
    height_ = whole_pixels(logical.height);
    gtk_widget_set_size_request(offscreen_.get(), width_, height_);
    GtkWindow* window = GTK_WINDOW(window_.get());
    // A fixed size is told to the window manager as equal minimum and maximum. GTK's own
    // "not resizable" would size the window from the web view's natural size instead, which
    // follows the page's content and so never lets the window shrink.
    if (!resizable_) {
        GdkGeometry fixed{};
        fixed.min_width = fixed.max_width = width_;
        fixed.min_height = fixed.max_height = height_;
        gtk_window_set_geometry_hints(
            window, nullptr, &fixed,
            static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_set_default_size(window, width_, height_);
    gtk_window_resize(window, width_, height_);
}

void WebWindow::set_skip_taskbar(bool skip) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_.get()), skip ? TRUE : FALSE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window_.get()), skip ? TRUE : FALSE);
}

void WebWindow::deliver(const std::string& event, const Json& payload) {
    bridge_->deliver(event, payload);
}

}  // namespace drukvink::shell::gtk

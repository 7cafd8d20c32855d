#include "shell/gtk/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "shell/gtk/app_assets.h"
#include "shell/gtk/literal_label.h"

namespace drukvink::shell::gtk {

namespace {

constexpr const char* kItemIdKey = "drukvink-item-id";
constexpr const char* kActivationTargetKey = "drukvink-activation-target";
constexpr int kIconSize = 16;

// The glyph must decode before the desktop is asked to show it.
Result<void> check_icon_decodes() {
    GError* raw_error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_resource_at_scale(
        app_asset_resource(kTrayIconAsset).c_str(), kIconSize, kIconSize, TRUE, &raw_error);
    GErrorPtr error(raw_error);
    if (pixbuf == nullptr)
        return failure("the tray icon cannot be read: " + error_text(error.get(), "no image"));
    g_object_unref(pixbuf);
    return {};
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(const std::string& id,
                                                   const std::string& tooltip, const Menu& menu,
                                                   const std::filesystem::path& icon_dir,
                                                   TrayHost& host) {
    if (auto decoded = check_icon_decodes(); !decoded) return failure(decoded.error());
    std::unique_ptr<TrayIcon> tray(new TrayIcon(host));
    // The indicator asks for the session bus and starts watching for the tray's watcher at the
    // same time, both asynchronously. When the watcher's arrival is reported before the bus
    // connection, the indicator builds its watcher proxy without a connection and never
    // registers: no tray icon for the whole run (libayatana-appindicator 0.5.92, about one start
    // in thirty here). Connecting first makes the connection the first thing it gets. Without
    // a session bus there is no tray to register with, and the indicator says so itself.
    GError* bus_error = nullptr;
    tray->session_bus_ = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error));
    const GErrorPtr no_bus(bus_error);
    tray->indicator_ = adopt(app_indicator_new_with_path(
        id.c_str(), kTrayIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str()));
    if (!tray->indicator_) return failure("the tray icon cannot be created");
    app_indicator_set_title(tray->indicator_.get(), tooltip.c_str());
    app_indicator_set_icon_full(tray->indicator_.get(), kTrayIconName, tooltip.c_str());
    if (auto set = tray->set_menu(menu); !set) return failure(set.error());
    app_indicator_set_status(tray->indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    return tray;
}

TrayIcon::~TrayIcon() {
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
}

GObjectPtr<GtkWidget> TrayIcon::build_menu(const Menu& menu) {
    auto shell_menu = adopt_floating(gtk_menu_new());
    for (const MenuItem& entry : menu) {
        GtkWidget* item = nullptr;
        switch (entry.kind) {
            case MenuItem::Kind::Separator:
                item = gtk_separator_menu_item_new();
                break;
            case MenuItem::Kind::Check:
                item = gtk_check_menu_item_new_with_mnemonic(literal_label(entry.text).c_str());
                // Set before the handler is connected: setting it activates the item.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
                break;
            case MenuItem::Kind::Item:
                item = gtk_menu_item_new_with_mnemonic(literal_label(entry.text).c_str());
                break;
        }
        gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
        if (entry.kind != MenuItem::Kind::Separator) {
            g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
            g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* chosen, gpointer self) {
                                 const auto* id = static_cast<const char*>(
                                     g_object_get_data(G_OBJECT(chosen), kItemIdKey));
                                 static_cast<TrayIcon*>(self)->host_.menu_chosen(id);
                             }),
                             this);
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu.get()), item);
    }
    // The indicator reports a middle click only by activating a visible item of its menu. This
    // one sits in the submenu of an entry that is never shown, so no host lists it and the click
    // is told apart from every choice the user can make.
    GtkWidget* activation = gtk_menu_item_new();
    g_signal_connect(activation, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                         static_cast<TrayIcon*>(self)->host_.tray_activated();
                     }),
                     this);
    gtk_widget_show(activation);
    GtkWidget* hidden_menu = gtk_menu_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(hidden_menu), activation);
    GtkWidget* holder = gtk_menu_item_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(holder), hidden_menu);
    gtk_widget_set_no_show_all(holder, TRUE);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell_menu.get()), holder);
    g_object_set_data(G_OBJECT(shell_menu.get()), kActivationTargetKey, activation);
    gtk_widget_show_all(shell_menu.get());
    return shell_menu;
}

Result<void> TrayIcon::set_menu(const Menu& menu) {
    auto built = build_menu(menu);
    // The indicator checks its old target against the new menu, and it cannot find a widget
    // of another menu there; let go of it first.
    app_indicator_set_secondary_activate_target(indicator_.get(), nullptr);
    app_indicator_set_menu(indicator_.get(), GTK_MENU(built.get()));
    // The indicator accepts a target only from the menu it shows.
    app_indicator_set_secondary_activate_target(
        indicator_.get(),
        static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(built.get()), kActivationTargetKey)));
    if (menu_) gtk_widget_destroy(menu_.get());
    menu_ = std::move(built);
    return {};
}

}  // namespace drukvink::shell::gtk

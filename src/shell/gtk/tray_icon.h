#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "shell/gtk/gobject_ptr.h"
#include "shell/shell.h"

// NOLINTBEGIN(bugprone-reserved-identifier): the toolkit's own type names, declared ahead
typedef struct _AppIndicator AppIndicator;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GtkWidget GtkWidget;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::shell::gtk {

// What a tray icon reports to the shell that owns it.
class TrayHost {
public:
    virtual ~TrayHost() = default;
    virtual void menu_chosen(const std::string& item_id) = 0;
    virtual void tray_activated() = 0;
};

// A StatusNotifier tray icon with its menu. The desktop reads the icon by name from a directory
// of ours, where the shell has put the glyph from the compiled-in assets. Hosts open the
// menu on a click; a middle click ("secondary activation") reports `tray_activated`.
class TrayIcon {
public:
    static Result<std::unique_ptr<TrayIcon>> create(const std::string& id,
                                                    const std::string& tooltip, const Menu& menu,
                                                    const std::filesystem::path& icon_dir,
                                                    TrayHost& host);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Replaces the whole menu.
    Result<void> set_menu(const Menu& menu);

private:
    explicit TrayIcon(TrayHost& host) : host_(host) {}
    GObjectPtr<GtkWidget> build_menu(const Menu& menu);

    TrayHost& host_;
    GObjectPtr<GDBusConnection> session_bus_;
    GObjectPtr<AppIndicator> indicator_;
    GObjectPtr<GtkWidget> menu_;
};

}  // namespace drukvink::shell::gtk

#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gtk/spawned_process.h"
#include "gtk/window_image.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "support/xvfb.h"

typedef struct _GDBusConnection GDBusConnection;
struct _XDisplay;

namespace drukvink::test_support {

// A private desktop for a program under test: its own X display (Xvfb), its own session bus
// with a StatusNotifier watcher on it, and its own XDG directories in which a stand-in default
// handler for web addresses and text files records what it was asked to open. Nothing reaches
// the developer's own session. The program is started with `environment()`; the test then
// looks at it through the X server (xdotool, xprop) and the bus (the tray's menu, the
// notification daemon). For the real program:
//
//   DesktopSession desktop;
//   ASSERT_EQ(desktop.start(), "");
//   SpawnedProcess program;
//   ASSERT_EQ(program.start({.argv = {drukvink}, .environment = desktop.environment()}), "");
//   const std::string item = desktop.wait_for_tray_item();
//   const auto menu = desktop.tray_menu(item);  // then click_tray_menu_entry(item, id)
class DesktopSession {
public:
    static constexpr std::chrono::milliseconds kTimeout = std::chrono::seconds(15);

    DesktopSession() = default;
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    // Whether the desktop shows tray icons: a StatusNotifier watcher with a host, or nothing of
    // the kind (GNOME without an extension).
    enum class Tray { Shown, Absent };

    // Starts the display, the bus and the tray watcher (with Tray::Shown); empty when all came
    // up, else what failed.
    [[nodiscard]] std::string start(Tray tray = Tray::Shown);
    // Starts a notification daemon (python3-dbusmock's template) that records every call; empty
    // when it came up, else what failed.
    [[nodiscard]] std::string start_notification_daemon();

    // The whole environment for a program on this desktop, with extra "NAME=value" entries.
    [[nodiscard]] std::vector<std::string> environment(
        const std::vector<std::string>& extra = {}) const;
    [[nodiscard]] const Sandbox& sandbox() const { return sandbox_; }
    // The private display's name, such as ":3".
    [[nodiscard]] const std::string& display_name() const { return xvfb_.display_name(); }

    // Runs a tool (xdotool, xprop) on this desktop; its standard output, or none when it failed.
    [[nodiscard]] std::optional<std::string> run_tool(const std::vector<std::string>& argv) const;

    // --- X display ---
    // Ids of the windows with exactly this title; mapped ones only, unless told otherwise (GTK's
    // unmapped client leader window carries the program's name as its title too).
    [[nodiscard]] std::vector<std::string> find_windows(const std::string& title,
                                                        bool visible_only = true) const;
    // Waits until exactly one (mapped) window has the title; its id, or empty when none came.
    [[nodiscard]] std::string wait_for_window(const std::string& title,
                                              std::chrono::milliseconds timeout = kTimeout) const;
    // Width and height of a window as the X server has it; zero when it cannot be read.
    [[nodiscard]] std::pair<int, int> window_size(const std::string& id) const;
    // Waits until the window is 480 pixels wide (the status window's width), its size has held
    // for a second and its page has been drawn: a page that sizes its window has measured
    // itself with its fonts in, and what the window shows can be read.
    [[nodiscard]] bool wait_until_settled(const std::string& id,
                                          std::chrono::milliseconds timeout = kTimeout) const;
    // What a mapped window shows; none when it cannot be read.
    [[nodiscard]] std::optional<WindowImage> capture_window(const std::string& id) const;
    // Asks a window to close, as a window manager does (WM_DELETE_WINDOW).
    [[nodiscard]] bool request_close(const std::string& id) const;

    // --- session bus ---
    [[nodiscard]] GDBusConnection* bus();
    // The first tray item registered with the watcher: "<bus name><object path>", or empty
    // when none registered in time.
    [[nodiscard]] std::string wait_for_tray_item();
    // The item's org.kde.StatusNotifierItem properties that are strings or object paths.
    [[nodiscard]] nlohmann::json tray_item_properties(const std::string& item);
    // The item's menu as [{"id", "type", "label", "enabled", "toggle-type", "toggle-state"}]
    // for the visible entries of the top level, in order.
    [[nodiscard]] nlohmann::json tray_menu(const std::string& item);
    // Sends a "clicked" event to a menu entry, as a tray host does when the user chooses it.
    [[nodiscard]] bool click_tray_menu_entry(const std::string& item, int entry_id);
    // Clicks the menu entry with this label; false when there is none or the click failed.
    [[nodiscard]] bool click_tray_menu_label(const std::string& item, const std::string& label);
    // Activates the item as a middle click does.
    [[nodiscard]] bool secondary_activate(const std::string& item);
    // Every Notify call the notification daemon received: [{"app_name", "summary", "body",
    // "icon", "hints": {name: value as text}}].
    [[nodiscard]] nlohmann::json notifications();
    // The ids of every CloseNotification call, in order.
    [[nodiscard]] std::vector<std::uint32_t> closed_notifications();

    // --- default handler ---
    // What the stand-in default handler was asked to open, oldest first.
    [[nodiscard]] std::vector<std::string> opened() const;
    // Waits until it has been asked `count` times.
    [[nodiscard]] bool wait_for_opened(std::size_t count) const;

private:
    std::string start_bus();
    void prepare_default_handler();

    Sandbox sandbox_;
    XvfbServer xvfb_;
    _XDisplay* display_ = nullptr;
    SpawnedProcess bus_daemon_;
    SpawnedProcess watcher_;
    SpawnedProcess notification_daemon_;
    std::string bus_address_;
    GDBusConnection* bus_ = nullptr;
};

// Waits the desktop's time-out for the check to come true, trying again every 50 ms; a
// different limit goes to test_support::eventually directly.
[[nodiscard]] inline bool eventually(const std::function<bool()>& check) {
    return eventually(check, DesktopSession::kTimeout, std::chrono::milliseconds(50));
}

}  // namespace drukvink::test_support

#include "ui/private_display.h"

#include <stdlib.h>

#include <filesystem>

#include <gtk/gtk.h>

namespace drukvink::test_support {
namespace {

// The settings and caches GTK and WebKit read: a fresh directory, so a developer's desktop
// settings (animations off, a theme) cannot change what the tests see.
std::filesystem::path& private_home() {
    static std::filesystem::path home;
    return home;
}

}  // namespace

std::expected<void, std::string> open_private_display(XvfbServer& server) {
    if (auto started = server.start(); !started) return started;
    std::string pattern = (std::filesystem::temp_directory_path() / "drukvink-ui-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::unexpected("no private home for the page: " + pattern);
    }
    private_home() = pattern;
    for (const char* sub : {"config", "cache", "data", "config-dirs"}) {
        std::filesystem::create_directories(private_home() / sub);
    }
    // The tests must never draw on the developer's own session, so only the private X
    // display is offered to GTK, and accessibility's session bus is not looked for.
    // NOLINTBEGIN(concurrency-mt-unsafe): no other thread exists before GTK is set up
    ::setenv("DISPLAY", server.display_name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Nothing here needs a session bus; an address that leads nowhere keeps GLib from starting
    // one of its own for the private display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/drukvink-ui-tests-bus", 1);
    ::setenv("HOME", private_home().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (private_home() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (private_home() / "config-dirs").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (private_home() / "cache").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (private_home() / "data").c_str(), 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("GTK could not open the display " + server.display_name());
    }
    return {};
}

void close_private_display() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    std::error_code ignored;
    if (!private_home().empty()) std::filesystem::remove_all(private_home(), ignored);
}

}  // namespace drukvink::test_support

#include "ui/private_display.h"

#include <stdlib.h>

#include <gtk/gtk.h>

namespace drukvink::test_support {

std::expected<void, std::string> open_private_display(XvfbServer& server) {
    if (auto started = server.start(); !started) return started;
    // The tests must never draw on the developer's own session, so only the private X
    // display is offered to GTK, and accessibility's session bus is not looked for.
    // NOLINTBEGIN(concurrency-mt-unsafe): no other thread exists before GTK is set up
    ::setenv("DISPLAY", server.display_name().c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("NO_AT_BRIDGE", "1", 1);
    // Nothing here needs a session bus; an address that leads nowhere keeps GLib from starting
    // one of its own for the private display.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/drukvink-ui-tests-bus", 1);
    // NOLINTEND(concurrency-mt-unsafe)
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected("GTK could not open the display " + server.display_name());
    }
    return {};
}

void close_private_display() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
}

}  // namespace drukvink::test_support

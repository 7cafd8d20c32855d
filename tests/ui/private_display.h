#pragma once

#include <expected>
#include <string>

#include "support/xvfb.h"

namespace drukvink::test_support {

// Starts a private Xvfb, points DISPLAY at it, gives GTK and WebKit a fresh home (settings,
// caches) and initialises GTK there. GTK can be set up
// once per process only, so this is called once, before the first web view is made.
[[nodiscard]] std::expected<void, std::string> open_private_display(XvfbServer& server);

// Closes GTK's connection to the display, so that stopping the server afterwards does not
// end the process through GDK's lost-connection handler, and removes the fresh home.
void close_private_display();

}  // namespace drukvink::test_support

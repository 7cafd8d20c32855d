// Renders the status page in three states to PNG files, at the height the window takes for
// each (the content's height, kept between 300 and 760 pixels):
//   build/default/tests/ui/drukvink_ui_screenshots docs/screenshots
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/xvfb.h"
#include "ui/private_display.h"
#include "ui/status_page.h"

namespace {

using drukvink::test_support::StatusPage;
using nlohmann::json;

// One screenshot: the PNG's name inside the output directory, and the payload that answers the
// page's request_status call.
struct Shot {
    const char* file;
    json payload;
};

// Each shot gets a fresh StatusPage, so nothing from an earlier shot carries over.
void take(const Shot& shot, const std::filesystem::path& directory) {
    StatusPage page;
    page.load();
    page.resolve(page.last_call_of("request_status"), shot.payload);
    // Wait until the fonts are in and the last reported height is the settled content height.
    const std::string settled =
        "document.fonts.status === 'loaded' && "
        "drukvinkTest.calls.filter(c => c.command === 'fit_window').at(-1).args.height === "
        "document.body.getBoundingClientRect().height";
    if (!page.wait_until(settled))
        throw drukvink::test_support::PageError("the page did not settle");
    const double height = page.calls_of("fit_window").back().at("height").get<double>();
    // Example: a reported 512.3 becomes 513. A reported 250 becomes 300, and 900 becomes 760.
    page.resize(static_cast<int>(std::clamp(std::ceil(height), 300.0, 760.0)));
    page.save_snapshot(directory / shot.file);
    std::cout << (directory / shot.file).string() << "\n";
}

}  // namespace

// Exits with 2 on wrong usage, and with 1 when the display cannot be opened or a page fails.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " OUTPUT_DIRECTORY\n";
        return 2;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);

    drukvink::test_support::XvfbServer server;
    if (const auto opened = drukvink::test_support::open_private_display(server); !opened) {
        std::cerr << opened.error() << "\n";
        return 1;
    }
    const Shot shots[] = {
        {"status-ready.png",
         {{"status", "ready"},
          {"message", ""},
          {"autostartActive", true},
          {"autostartSupported", true}}},
        {"status-starting.png",
         {{"status", "starting"},
          {"message", ""},
          {"autostartActive", true},
          {"autostartSupported", true}}},
        {"status-error-autostart.png",
         {{"status", "error"},
          {"message", ""},
          {"autostartActive", false},
          {"autostartSupported", true}}},
    };
    int result = 0;
    // A PageError stops the remaining shots but still reaches the teardown below.
    try {
        for (const Shot& shot : shots)
            take(shot, directory);
    } catch (const drukvink::test_support::PageError& error) {
        std::cerr << error.what() << "\n";
        result = 1;
    }
    // GTK lets go of the display before the server stops, so losing the connection cannot end the
    // process first.
    drukvink::test_support::close_private_display();
    server.stop();
    return result;
}

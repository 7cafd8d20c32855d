// Screenshots of the status window in its three states, as PNG files in a directory:
//
//   tests/gtk/loopback_only.sh build/default/tests/gtk/drukvink_program_screenshots
//   docs/screenshots
//
// status-ready.png: the real program with auto-start active (the hint, no warning), its window
// opened from the tray once the IPP service listens.
// status-error-autostart.png: the real program run from the build tree (auto-start off, so the
// warning shows) while its IPP port is taken, after its error dialog has been answered.
// status-starting.png: the program leaves "starting" on its main thread before the window can
// draw a first frame (the service binds during start-up), so here the GTK shell's stand-in
// application (shell_driver.cc) answers the page with "starting": same shell, window and page.
#include <iostream>
#include <optional>
#include <string>

#include "gtk/desktop_session.h"
#include "gtk/loopback_namespace.h"
#include "gtk/program_desktop.h"
#include "gtk/spawned_process.h"

namespace {

using drukvink::test_support::DesktopSession;
using drukvink::test_support::PortHolder;
using drukvink::test_support::ProgramDesktop;
using drukvink::test_support::SpawnedProcess;

constexpr const char* kTitle = ProgramDesktop::kTitle;

// Captures the settled window into the file; empty when written, else what went wrong.
std::string save(const DesktopSession& session, const std::string& window,
                 const std::filesystem::path& file) {
    const auto image = session.capture_window(window);
    if (!image) return "the window could not be read";
    return image->save_png(file);
}

std::string shoot_ready(const std::filesystem::path& file) {
    ProgramDesktop desktop;
    if (auto failed = desktop.start(); !failed.empty()) return failed;
    desktop.enable_autostart();
    SpawnedProcess program;
    if (auto failed = desktop.launch(program); !failed.empty()) return failed;
    const std::string tray = desktop.session().wait_for_tray_item();
    if (tray.empty()) return "no tray item";
    if (!desktop.wait_for_log("IPP server luistert op poort 6310 (IPv4 + IPv6)")) {
        return "the IPP service did not listen";
    }
    if (!desktop.session().click_tray_menu_label(tray, "Toon venster"))
        return "no \"Toon venster\" entry";
    const std::string window = desktop.session().wait_for_window(kTitle, desktop.kStartTimeout);
    if (window.empty() || !desktop.session().wait_until_settled(window, desktop.kStartTimeout))
        return "no settled window";
    return save(desktop.session(), window, file);
}

std::string shoot_error(const std::filesystem::path& file) {
    ProgramDesktop desktop;
    if (auto failed = desktop.start(); !failed.empty()) return failed;
    const PortHolder holder(ProgramDesktop::kIppPort);
    if (!holder.holding()) return "the IPP port could not be taken";
    SpawnedProcess program;
    if (auto failed = desktop.launch(program); !failed.empty()) return failed;
    auto& session = desktop.session();
    const std::string dialog = session.wait_for_window("tronkveld - Fout", desktop.kStartTimeout);
    if (dialog.empty()) return "no error dialog";
    const std::string window = session.wait_for_window(kTitle, desktop.kStartTimeout);
    if (window.empty()) return "no window";
    // The dialog lies over the window.
    if (!session.run_tool({"xdotool", "windowfocus", "--sync", dialog, "key", "Return"}) ||
        !drukvink::test_support::eventually(
            [&] { return session.find_windows("tronkveld - Fout").empty(); })) {
        return "the error dialog did not go";
    }
    if (!desktop.session().wait_until_settled(window, desktop.kStartTimeout))
        return "the window did not settle";
    return save(session, window, file);
}

std::string shoot_starting(const std::filesystem::path& file) {
    DesktopSession session;
    if (auto failed = session.start(); !failed.empty()) return failed;
    // The stand-in ends when its input does; it is kept open until the picture is taken.
    SpawnedProcess driver;
    if (auto failed = driver.start({.argv = {DRUKVINK_SHELL_DRIVER},
                                    .environment = session.environment(),
                                    .pipe_stdin = true,
                                    .pipe_stdout = true});
        !failed.empty()) {
        return failed;
    }
    const std::string window = session.wait_for_window(kTitle, ProgramDesktop::kStartTimeout);
    if (window.empty()) return "no window";
    if (!session.wait_until_settled(window, ProgramDesktop::kStartTimeout)) {
        return "the window did not settle";
    }
    return save(session, window, file);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tests/gtk/loopback_only.sh " << argv[0] << " OUTPUT_DIRECTORY\n";
        return 2;
    }
    if (const std::string problem = drukvink::test_support::loopback_only_problem();
        !problem.empty()) {
        std::cerr << problem << "\n";
        return 1;
    }
    const std::filesystem::path directory = argv[1];
    std::filesystem::create_directories(directory);
    const struct {
        const char* file;
        std::string (*shoot)(const std::filesystem::path&);
    } shots[] = {
        {"status-ready.png", shoot_ready},
        {"status-starting.png", shoot_starting},
        {"status-error-autostart.png", shoot_error},
    };
    int result = 0;
    for (const auto& shot : shots) {
        if (const std::string failed = shot.shoot(directory / shot.file); !failed.empty()) {
            std::cerr << shot.file << ": " << failed << "\n";
            result = 1;
        } else {
            std::cout << (directory / shot.file).string() << "\n";
        }
    }
    return result;
}

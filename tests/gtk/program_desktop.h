#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "gtk/desktop_session.h"
#include "gtk/spawned_process.h"
#include "support/private_cupsd.h"

namespace drukvink::webapp_stub {
class WebAppStub;
}

namespace drukvink::test_support {

// The real drukvink on a private desktop: a DesktopSession with a notification daemon, a
// private print scheduler (CUPS_SERVER), the web app's stand-in on loopback as TRONKVELD_URL,
// and the program's data, settings, login item and spool in the session's own directories.
// The program listens on its fixed IPP port, so this runs inside a network namespace of its
// own (tests/gtk/loopback_only.sh), where that port is free and its update check stays local.
//
//   ProgramDesktop desktop;
//   ASSERT_EQ(desktop.start(), "");
//   SpawnedProcess program;
//   ASSERT_EQ(desktop.launch(program), "");
//   const std::string window = desktop.session().wait_for_window(ProgramDesktop::kTitle);
class ProgramDesktop {
public:
    static constexpr const char* kTitle = "tronkveld Drukvink";
    static constexpr std::uint16_t kIppPort = 6310;
    // The program's first window needs WebKit's helper processes; a loaded machine is slow.
    static constexpr std::chrono::milliseconds kStartTimeout = std::chrono::seconds(60);

    ProgramDesktop();
    ~ProgramDesktop();
    ProgramDesktop(const ProgramDesktop&) = delete;
    ProgramDesktop& operator=(const ProgramDesktop&) = delete;

    // Starts everything but the program; empty when all came up, else what failed.
    [[nodiscard]] std::string start(DesktopSession::Tray tray = DesktopSession::Tray::Shown);
    // Starts the program (again: a second launch) on this desktop, with the entries added to its
    // environment and the arguments after its name; empty when it started.
    [[nodiscard]] std::string launch(SpawnedProcess& program,
                                     const std::vector<std::string>& added_environment = {},
                                     const std::vector<std::string>& arguments = {}) const;
    [[nodiscard]] std::vector<std::string> program_environment() const;

    // Writes an enabled login item that runs this program, so auto-start is active: the
    // program run from the build tree only reads the item, never writes it.
    void enable_autostart() const;

    [[nodiscard]] std::filesystem::path data_dir() const;
    // The messages of the program's log file in order, timestamps taken off.
    [[nodiscard]] std::vector<std::string> log() const;
    [[nodiscard]] bool wait_for_log(const std::string& message,
                                    std::chrono::milliseconds timeout = kStartTimeout) const;

    [[nodiscard]] DesktopSession& session() { return session_; }
    [[nodiscard]] const DesktopSession& session() const { return session_; }
    [[nodiscard]] const PrivateCupsd& cupsd() const { return *cupsd_; }
    [[nodiscard]] webapp_stub::WebAppStub& web_app() { return *web_app_; }
    [[nodiscard]] std::string base_url() const;

private:
    DesktopSession session_;
    std::unique_ptr<PrivateCupsd> cupsd_;
    std::unique_ptr<webapp_stub::WebAppStub> web_app_;
};

// Holds a loopback TCP port (bound and listening), so the program cannot have it.
class PortHolder {
public:
    explicit PortHolder(std::uint16_t port);
    ~PortHolder();
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;

    [[nodiscard]] bool holding() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace drukvink::test_support

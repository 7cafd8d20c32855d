#include "gtk/program_desktop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include "support/fake_tools.h"
#include "webapp_stub.h"

namespace drukvink::test_support {

// Defined here rather than in the header because the unique_ptr members need WebAppStub to be a
// complete type.
ProgramDesktop::ProgramDesktop() = default;

// Out of line for the same reason: destroying the unique_ptr<WebAppStub> needs the complete type.
ProgramDesktop::~ProgramDesktop() {
    // The stand-in keeps its uploads in the session's directory, which goes with the session.
    web_app_.reset();
}

std::string ProgramDesktop::start(DesktopSession::Tray tray) {
    // First, so that CUPS_SERVER is in the environment everything below is started with; set up
    // as Debian installs it, so the program meets the policies a user's computer has.
    auto cupsd = PrivateCupsd::start({.stock_configuration = true});
    // On failure nothing else has been started yet.
    if (!cupsd) return "the print scheduler did not start: " + cupsd.error();
    cupsd_ = std::move(*cupsd);
    // Parts that are already up stay owned by the members, so an early return still tears them
    // down in the destructor.
    if (auto failed = session_.start(tray); !failed.empty()) return failed;
    if (auto failed = session_.start_notification_daemon(); !failed.empty()) return failed;
    // The directory must exist before TMPDIR points the program at it.
    std::filesystem::create_directories(session_.sandbox() / "tmp");
    auto web_app = webapp_stub::WebAppStub::start({.storage_dir = session_.sandbox() / "web-app"});
    if (!web_app) return "the web app's stand-in did not start: " + web_app.error();
    web_app_ = std::move(*web_app);
    return {};
}

std::string ProgramDesktop::base_url() const {
    // Requires a successful start(); before that web_app_ is null.
    return web_app_->base_url();
}

std::vector<std::string> ProgramDesktop::program_environment() const {
    return session_.environment({
        "TRONKVELD_URL=" + base_url(),
        "TMPDIR=" + (session_.sandbox() / "tmp").string(),
    });
}

std::string ProgramDesktop::launch(SpawnedProcess& program,
                                   const std::vector<std::string>& added_environment,
                                   const std::vector<std::string>& arguments) const {
    // The caller's entries are appended after the defaults.
    auto environment = program_environment();
    environment.insert(environment.end(), added_environment.begin(), added_environment.end());
    std::vector<std::string> argv = {DRUKVINK_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return program.start({.argv = std::move(argv), .environment = std::move(environment)});
}

void ProgramDesktop::enable_autostart() const {
    // The program compares the entry's command with the path it runs from, links resolved.
    const auto executable = std::filesystem::canonical(DRUKVINK_EXECUTABLE);
    session_.sandbox().write("config/autostart/nl.tronkveld.drukvink.desktop",
                             "[Desktop Entry]\nType=Application\nName=tronkveld Drukvink\n"
                             "Exec=\"" +
                                 executable.string() +
                                 "\" --hidden\nX-GNOME-Autostart-enabled=true\n");
}

std::filesystem::path ProgramDesktop::data_dir() const {
    return session_.sandbox() / "data" / "nl.tronkveld.drukvink";
}

std::vector<std::string> ProgramDesktop::log() const {
    return logged_messages(data_dir() / "drukvink.log");
}

bool ProgramDesktop::wait_for_log(const std::string& message,
                                  std::chrono::milliseconds timeout) const {
    // A line matches only if it equals the whole message, without its timestamp.
    return eventually(
        [&] {
            for (const auto& line : log()) {
                if (line == message) return true;
            }
            return false;
        },
        timeout);
}

PortHolder::PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // If socket() failed, fd_ is already negative. If bind or listen fails, the socket is closed
    // and fd_ is set to -1, so holding() reports false.
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                     ::listen(fd_, 1) != 0)) {
        ::close(fd_);
        fd_ = -1;
    }
}

PortHolder::~PortHolder() {
    // Closes only a socket that was actually bound.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace drukvink::test_support

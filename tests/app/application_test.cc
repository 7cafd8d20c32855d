/*
 * End-to-end tests of Application start-up, run against a private print scheduler started for each
 * test, a fake desktop shell and login item that record what is asked of them, and a scripted
 * updater. The StartupTest fixture builds the application with the given StartupOptions and calls
 * configure_shell; each test then calls start_up. After that, run_until pumps work posted to the
 * main thread while the test polls the log file, the status, the shell's journal, tray menu and
 * dialogs, or the scheduler's lpstat output. Fake tools on PATH, a blocked port, a self-linking
 * data directory and a web app stub drive the failure and end-to-end cases.
 */
#include "app/application.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "app/status_window.h"
#include "logging/log.h"
#include "support/fake_shell.h"
#include "support/fake_tools.h"
#include "support/ports.h"
#include "support/private_cupsd.h"
#include "support/raw_http.h"
#include "support/sandbox.h"
#include "support/scripted_updater.h"
#include "support/wait.h"
#include "util/file_io.h"
#include "webapp_stub.h"

namespace drukvink {
namespace {

using test_support::FakeLoginItem;
using test_support::FakeShell;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Holds a loopback port so the service cannot have it.
struct PortBlocker {
    explicit PortBlocker(std::uint16_t port)
        : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 1), 0);
    }
    // Closed by UniqueFd when the blocker goes away, which frees the port.
    UniqueFd fd;
};

// The desktop operations of a start with the window shown; the window's reveal, which a timer
// posts after a moment, may follow them.
void expect_visible_start(const std::vector<std::string>& journal) {
    // Example: {"tray:create", "window:create", "window:show"} passes, while a journal that also
    // holds a dialog entry, or that starts with a policy entry, fails.
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + 2),
              (std::vector<std::string>{"tray:create", "window:create"}));
    for (std::size_t i = 2; i < journal.size(); ++i) {
        EXPECT_EQ(journal[i], "window:show") << i;
    }
}

class StartupTest : public ::testing::Test {
protected:
    // Each test gets its own scheduler and a free loopback port. If the scheduler cannot start,
    // the test stops here with its error text.
    void SetUp() override {
        auto started = test_support::PrivateCupsd::start();
        ASSERT_TRUE(started.has_value()) << started.error();
        cupsd = std::move(*started);
        config.ipp_port = test_support::free_loopback_port();
    }

    // configure_shell always runs before the test's own start_up call.
    std::unique_ptr<Application> make(StartupOptions options) {
        auto application = std::make_unique<Application>(shell, login, &updater, config, options);
        application->configure_shell();
        return application;
    }

    std::vector<std::string> log() {
        return test_support::logged_messages(logging::log_file_path());
    }

    // Runs what the main loop would until `done` holds or the time is up.
    template <typename F>
    bool run_until(F done, std::chrono::milliseconds limit = 20s) {
        // No real main loop runs here, so each poll first runs the tasks posted to the shell and
        // then checks done. It gives up after limit, which is 20 s unless given.
        return test_support::eventually(
            [&] {
                shell.run_posted();
                return done();
            },
            limit);
    }
    // Matches whole log lines only, not substrings.
    bool logged(std::string_view message) {
        for (const auto& line : log()) {
            if (line == message) return true;
        }
        return false;
    }
    // An exit code of 0 from lpstat -p means the scheduler knows the queue.
    bool queue_exists() { return cupsd->run("lpstat", {"-p", config.name}).exit_code == 0; }

    // Declared before data_home, which is built from its path; members are constructed in
    // declaration order.
    test_support::TmpSandbox sandbox;
    // Points the data directory into the sandbox, so each test writes its own log file.
    test_support::ScopedEnv data_home{"XDG_DATA_HOME", (sandbox / "data").string()};
    std::unique_ptr<test_support::PrivateCupsd> cupsd;
    ProcessConfig config = make_process_config("http://127.0.0.1:9");
    FakeShell shell;
    FakeLoginItem login;
    // Passed to the application by address; tests set what it finds and read its checks and
    // downloads counters.
    test_support::ScriptedUpdater updater;
};

// Covers the plain path: registration, Ready status, the first log line, the listening port,
// window creation, an update check, an HTTP answer on the port, and the location of the log file.
TEST_F(StartupTest, VisibleStartBringsEverythingUpInOrder) {
    // Run from a build tree: the login item stays off, so the window is shown.
    auto application = make({.packaged = false});
    ASSERT_TRUE(application->start_up().has_value());

    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));
    ASSERT_TRUE(run_until(
        [&] { return application->runtime().status().now().status == PrinterStatus::Ready; }));
    EXPECT_TRUE(queue_exists());
    EXPECT_EQ(log().front(), fmt::format("tronkveld Drukvink v{} gestart", app_version()));
    EXPECT_THAT(log(), Contains(fmt::format("IPP server luistert op poort {} (IPv4 + IPv6)",
                                            config.ipp_port)));
    expect_visible_start(shell.journal);
    EXPECT_TRUE(application->runtime().status().now().visible_mode);
    EXPECT_GE(updater.checks, 1);
    // The service answers on its port.
    test_support::RawConnection connection(config.ipp_port);
    connection.send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(connection.read_response().has_value());
    // The data directory follows the desktop's data home.
    EXPECT_EQ(logging::log_file_path(), sandbox / "data/nl.tronkveld.drukvink/drukvink.log");
}

TEST_F(StartupTest, WithoutAPrintSchedulerTheStatusSaysSoUntilOneStarts) {
    // Some desktops start the scheduler after the session, or on demand.
    cupsd.reset();
    test_support::ScopedEnv no_scheduler{"CUPS_SERVER", (sandbox / "cups.sock").string()};
    auto application = make({.packaged = false, .queue_keeping = {.retry = 200ms}});
    ASSERT_TRUE(application->start_up().has_value());

    ASSERT_TRUE(run_until([&] {
        return application->runtime().status().now().message.starts_with(
            "Printer niet geregistreerd: lpadmin: ");
    })) << application->runtime().status().now().message;
    EXPECT_EQ(application->runtime().status().now().status, PrinterStatus::Error);
    // Entry 1 of the tray menu carries the status line.
    EXPECT_EQ((*shell.tray_menu)[1].text, "Probleem - klik voor details");
    EXPECT_TRUE(shell.dialogs.empty());  // started by the program, not asked for

    // A scheduler started later must be found by a retry, without restarting the application.
    auto late = test_support::PrivateCupsd::start();
    ASSERT_TRUE(late.has_value()) << late.error();
    ASSERT_TRUE(run_until(
        [&] { return application->runtime().status().now().status == PrinterStatus::Ready; }));
    EXPECT_EQ((*late)->run("lpstat", {"-p", config.name}).exit_code, 0);
    EXPECT_EQ((*shell.tray_menu)[1].text, "Printer actief");
    EXPECT_TRUE(shell.dialogs.empty());
}

TEST_F(StartupTest, WithoutTheRightToAddPrintersTheQueueIsATemporaryOneKeptAlive) {
    // lpadmin refuses, as for an account without the right.
    test_support::FakeTools tools(sandbox / "bin");
    tools.add("lpstat", "exec /usr/bin/lpstat \"$@\"");
    tools.add("lpadmin", "echo 'lpadmin: Forbidden' >&2; exit 1");
    test_support::ScopedEnv path{"PATH", tools.dir().string() + ":/usr/bin:/bin"};
    auto application = make({.packaged = false, .queue_keeping = {.check = 500ms}});
    ASSERT_TRUE(application->start_up().has_value());

    ASSERT_TRUE(run_until([&] {
        return application->runtime().status().now().status == PrinterStatus::Ready;
    })) << application->runtime().status().now().message;
    EXPECT_THAT(log(), Contains("Printer \"tronkveld\" geregistreerd als tijdelijke printer "
                                "(zonder beheerrechten)"));
    EXPECT_THAT(cupsd->run("lpoptions", {"-p", config.name}).output,
                HasSubstr("printer-is-temporary=true"));
    // The renewals reach the service as prints and end there, unseen: no upload, no dialog.
    ASSERT_TRUE(run_until(
        [&] {
            // Waits until job 2 of the queue has completed, so a second renewal has gone through;
            // the trailing space keeps a job such as 20 from matching.
            return cupsd->run("lpstat", {"-W", "completed", "-o", config.name})
                       .output.find(config.name + "-2 ") != std::string::npos;
        },
        30s))
        << cupsd->error_log();
    // Renewal jobs must not be taken for received prints.
    EXPECT_THAT(log(), Not(Contains(::testing::StartsWith("Printopdracht ontvangen"))));
    EXPECT_TRUE(shell.dialogs.empty());
    EXPECT_EQ((*shell.tray_menu)[1].text, "Printer actief");

    // A print that fails is told and leaves nothing in this queue either, although the print
    // system parks failed jobs of such a queue for a retry.
    const auto text = sandbox.write("letter.txt", "geen PDF\n");
    // A plain-text job sent raw is not a PDF, so its upload must fail.
    const auto printed = cupsd->run("lp", {"-d", config.name, "-o", "raw", text.string()});
    ASSERT_EQ(printed.exit_code, 0) << printed.output;
    ASSERT_TRUE(run_until([&] { return !shell.dialogs.empty(); }, 60s)) << cupsd->error_log();
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Uploadfout");
    EXPECT_TRUE(run_until([&] {
        // The failed job must leave the queue.
        return cupsd->run("lpstat", {"-o", config.name}).output.empty();
    })) << cupsd->run("lpstat", {"-o", config.name}).output;
}

TEST_F(StartupTest, AQueueThatGoesAwayIsRegisteredAgain) {
    // check 200ms runs the periodic queue check often, so the removal is noticed quickly.
    auto application = make({.packaged = false, .queue_keeping = {.check = 200ms}});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));
    // CUPS 2.4.2's scheduler aborts when a queue made with -m everywhere is deleted in the
    // same moment (lpadmin alone does it); a second later it is safe.
    std::this_thread::sleep_for(1s);

    const auto removed = cupsd->run("lpadmin", {"-x", config.name});
    ASSERT_EQ(removed.exit_code, 0) << removed.output << cupsd->error_log();
    ASSERT_TRUE(run_until([&] {
        return logged(
            "Printer \"tronkveld\" is uit het printsysteem verdwenen - opnieuw "
            "registreren");
    }));
    // lpstat finding the queue again shows that it was registered anew.
    ASSERT_TRUE(run_until([&] { return queue_exists(); }))
        << cupsd->error_log() << cupsd->run("lpstat", {"-r"}).output;
    EXPECT_EQ(application->runtime().status().now().status, PrinterStatus::Ready);
}

TEST_F(StartupTest, ADataDirectoryThatCannotBeLookedIntoDoesNotStopTheStart) {
    // A link to itself: every look inside fails with ELOOP, for root as well.
    std::filesystem::create_directories(sandbox / "data");
    // The relative target equals the link's own name in the same directory, so the path resolves
    // to itself.
    std::filesystem::create_symlink("nl.tronkveld.drukvink",
                                    sandbox / "data/nl.tronkveld.drukvink");
    auto application = make({.packaged = false});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until(
        [&] { return application->runtime().status().now().status == PrinterStatus::Ready; }));
    expect_visible_start(shell.journal);
}

TEST_F(StartupTest, AProgramThePackageManagerKeepsUpToDateNeverUpdatesItself) {
    // A newer release is on offer; a program that updates itself would find it at once.
    updater.found = std::optional<lifecycle::Release>(lifecycle::Release{.version = "9.0.0"});
    auto application = make({.update_period = 20ms,
                             .packaged = true,
                             .updates_managed_by = lifecycle::FixedInstallation{
                                 .updater = lifecycle::FixedInstallation::Updater::PackageManager,
                                 .reason = "/usr/bin/drukvink hoort bij pakket drukvink"}});
    ASSERT_TRUE(application->start_up().has_value());
    EXPECT_TRUE(logged(
        "Automatisch bijwerken staat uit: /usr/bin/drukvink hoort bij pakket drukvink - updates "
        "komen via het pakketbeheer"));
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));

    // The tray's update item says who updates the program instead of looking for a release.
    shell.handlers.on_menu("update");
    ASSERT_TRUE(run_until([&] { return !shell.dialogs.empty(); }));
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Updates");
    EXPECT_THAT(shell.dialogs[0].dialog.text, HasSubstr("pakketbeheer"));
    EXPECT_EQ(updater.checks, 0);
    EXPECT_EQ(updater.downloads, 0);
}

TEST_F(StartupTest, AnInstallCutOffLeavesNothingBehindAfterTheNextStart) {
    const auto program = sandbox.write("bin/drukvink", "program");
    // A leftover file named like an interrupted update sits next to the executable; start_up must
    // remove it and keep the program.
    const auto left = sandbox.write("bin/.drukvink.update-00112233aabbccdd", "half a release");
    auto application = make({.packaged = true, .executable = program});
    ASSERT_TRUE(application->start_up().has_value());
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::exists(program));
    EXPECT_TRUE(logged("Onderbroken update opgeruimd: " + left.string()));
}

TEST_F(StartupTest, ACopyNobodyUpdatesSaysSoInsteadOfNamingThePackageManager) {
    updater.found = std::optional<lifecycle::Release>(lifecycle::Release{.version = "9.0.0"});
    auto application = make({.update_period = 20ms,
                             .packaged = true,
                             .updates_managed_by = lifecycle::FixedInstallation{
                                 .updater = lifecycle::FixedInstallation::Updater::Nobody,
                                 .reason = "de map /opt/drukvink is niet schrijfbaar"}});
    ASSERT_TRUE(application->start_up().has_value());
    EXPECT_TRUE(
        logged("Automatisch bijwerken staat uit: de map /opt/drukvink is niet schrijfbaar "
               "- Drukvink kan zichzelf hier niet bijwerken"));
    shell.handlers.on_menu("update");
    ASSERT_TRUE(run_until([&] { return !shell.dialogs.empty(); }));
    // Unlike the package-manager case, this text names no package manager and tells the user to
    // install a newer version.
    EXPECT_EQ(shell.dialogs[0].dialog.text,
              "Drukvink kan zichzelf niet bijwerken: de map /opt/drukvink is niet schrijfbaar. "
              "Installeer een nieuwere versie zelf, of vraag je beheerder dat te doen.");
    EXPECT_EQ(updater.checks, 0);
}

TEST_F(StartupTest, WithAutostartActiveTheProgramStaysInTheTray) {
    // With the login item on and a packaged build, the program starts hidden: the journal holds
    // only the accessory policy and the tray, with no window operation.
    login.enabled = true;
    auto application = make({.packaged = true});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));
    // One more pass runs anything still posted, so a late window operation would show up in the
    // journal.
    shell.run_posted();
    EXPECT_EQ(shell.journal, (std::vector<std::string>{"policy:accessory", "tray:create"}));
    EXPECT_FALSE(application->runtime().status().now().visible_mode);
}

TEST_F(StartupTest, ABusyPortLeavesTheRestRunningWithStatusError) {
    // Held for the whole test, so the IPP server cannot bind its port.
    PortBlocker blocker(config.ipp_port);
    auto application = make({.packaged = false});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));
    shell.run_posted();
    // The port failure sets Error, shows an error dialog and puts the problem line in the tray,
    // while the queue and the update checks carry on.
    EXPECT_EQ(application->runtime().status().now().status, PrinterStatus::Error);
    EXPECT_THAT(shell.journal, Contains("dialog:tronkveld - Fout"));
    EXPECT_TRUE(queue_exists());
    EXPECT_TRUE(shell.tray_menu.has_value());
    EXPECT_EQ((*shell.tray_menu)[1].text, "Probleem - klik voor details");
    EXPECT_GE(updater.checks, 1);
}

TEST_F(StartupTest, AFailingTrayStopsTheStart) {
    // A failing tray is fatal: start_up returns an error, and startup_failure_text turns it into
    // the shown text.
    shell.fail_tray = "geen statusbalk";
    auto application = make({.packaged = false});
    const auto started = application->start_up();
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(startup_failure_text(started.error()), "Drukvink kon niet starten: geen statusbalk");
}

TEST_F(StartupTest, RunEventsSecondLaunchAndQuit) {
    auto application = make({.packaged = false});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));

    // The desktop's own exit requests are refused; the program's own go through.
    EXPECT_TRUE(shell.handlers.on_exit_requested(std::nullopt));
    EXPECT_FALSE(shell.handlers.on_exit_requested(0));

    // Closing takes the window away; a second launch makes it afresh, shown once its page has
    // measured itself (here, with no page, after the reveal delay); the tray shows it again.
    EXPECT_TRUE(shell.handlers.on_close_requested(std::string(kStatusWindowLabel)));
    EXPECT_FALSE(shell.window.has_value());
    application->second_launch({"--hidden"});
    ASSERT_TRUE(run_until([&] { return shell.window.has_value() && shell.window->visible; }));
    EXPECT_TRUE(logged("Tweede instantie gestart - bestaand venster tonen."));
    (void)shell.hide_window(std::string(kStatusWindowLabel));
    // Tray activation shows the hidden window at once, without pumping posted work.
    shell.handlers.on_tray_activate();
    EXPECT_TRUE(shell.window->visible);

    // "Stoppen" removes the queue, then exits with 0.
    shell.handlers.on_menu("quit");
    EXPECT_TRUE(logged("Stoppen via traymenu - printer deregistreren..."));
    ASSERT_TRUE(run_until([&] { return !shell.exit_codes.empty(); }));
    EXPECT_EQ(shell.exit_codes, std::vector<int>{0});
    EXPECT_FALSE(queue_exists());
}

TEST_F(StartupTest, APrintedDocumentGoesTheWholeRoadToTheWebApp) {
    auto stub = webapp_stub::WebAppStub::start({.storage_dir = sandbox / "stub"});
    ASSERT_TRUE(stub.has_value()) << stub.error();
    // The stub's address is set before make, so the application uploads there.
    config.base_url = (*stub)->base_url();
    auto application = make({.packaged = false});
    ASSERT_TRUE(application->start_up().has_value());
    ASSERT_TRUE(run_until([&] { return logged("Printer \"tronkveld\" geregistreerd"); }));
    ASSERT_TRUE(run_until(
        [&] { return application->runtime().status().now().status == PrinterStatus::Ready; }));
    ASSERT_TRUE(cupsd->wait_for_driver(config.name)) << cupsd->error_log();

    const auto printed = cupsd->run(
        "lp", {"-d", config.name, std::string(DRUKVINK_TEST_SOURCE_DIR) + "/ipp/data/sample.pdf"});
    ASSERT_EQ(printed.exit_code, 0) << printed.output;

    // The job page opens once the upload is in; the browser is reached on the main thread.
    ASSERT_TRUE(run_until([&] { return !shell.opened_urls.empty(); }, 120s));
    const auto jobs = (*stub)->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(shell.opened_urls,
              std::vector<std::string>{config.base_url + "/print?jobId=" + jobs[0].id});
    // The stored file must be the PDF itself, starting with %PDF-.
    EXPECT_THAT(test_support::slurp(jobs[0].file).value_or(""), ::testing::StartsWith("%PDF-"));
    EXPECT_TRUE(shell.dialogs.empty());
    // The print queue is emptied after the job, and the print event reaches the web app.
    EXPECT_TRUE(run_until([&] {
        return cupsd->run("lpstat", {"-o", config.name}).output.empty();
    }));
    EXPECT_TRUE(run_until([&] {
        for (const auto& batch : (*stub)->event_batches()) {
            for (const auto& event : batch) {
                // Print events may arrive in any batch; one event of type print is enough.
                if (event["type"] == "print") return true;
            }
        }
        return false;
    }));
}

}  // namespace
}  // namespace drukvink

/*
 * Tests for the status window: `show_status_window` builds a hidden window from a fixed spec, and
 * `fit_window` sizes it to the page's measured height. The window is shown on the first fit or by
 * the reveal timer. A close request drops the window and posts a hint that is shown once and then
 * recorded in settings, and the page's commands are answered once registered. `FakeShell` records
 * windows, emitted events, notifications and a journal, and its posted tasks run only when
 * `run_posted` or `run_posted_within` is called, so each test decides when the queued work
 * happens. The fixture's 100 ms reveal delay lets the timer case finish inside a two-second wait.
 */
#include "app/status_window.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/fake_shell.h"
#include "support/sandbox.h"

namespace drukvink {
namespace {

using namespace std::chrono_literals;
using test_support::FakeLoginItem;
using test_support::FakeShell;
using ::testing::HasSubstr;

class StatusWindow : public ::testing::Test {
protected:
    test_support::TmpSandbox sandbox;
    FakeShell shell;
    FakeLoginItem login;
    // Members are built in declaration order, so the sandbox, shell and login item all exist
    // before the `Runtime` that is given the shell and login item.
    Runtime runtime{shell, login, make_process_config(std::nullopt), {.reveal_delay = 100ms}};
};

// The window must start hidden: nothing here calls `fit_window` or runs the timer, so only the
// spec decides visibility.
TEST_F(StatusWindow, IsCreatedHiddenAsItsSpecSays) {
    show_status_window(runtime);
    ASSERT_TRUE(shell.window.has_value());
    const auto& s = shell.window->spec;
    EXPECT_EQ(s.label, "status");
    EXPECT_EQ(s.page, "status-window.html");
    EXPECT_EQ(s.title, "tronkveld Drukvink");
    EXPECT_EQ(s.width, 480);
    EXPECT_EQ(s.height, 440);
    EXPECT_FALSE(s.resizable);
    EXPECT_FALSE(s.maximizable);
    EXPECT_TRUE(s.minimizable);
    EXPECT_FALSE(s.visible);
    EXPECT_EQ(s.background.red, 244);
    EXPECT_EQ(s.background.green, 243);
    EXPECT_EQ(s.background.blue, 239);
    EXPECT_FALSE(shell.window->visible);
}

TEST_F(StatusWindow, TheStatusEventCarriesTheStatusAsItIsWhenItGoesOut) {
    // A thread changes the status; before the desktop has shown it, another thread changes the
    // status again.
    runtime.status().change([](ShownState& s) {
        s.listening = true;
        s.queue_registered = true;
    });
    runtime.status().change(
        [](ShownState& s) { s.registration_problem = "Printer niet geregistreerd: weg"; });
    // Only here do the posted tasks run. Just one event comes out for the two changes, and it
    // reports the error from the second change although the first had made the printer listen and
    // register, so the payload is read when it is sent.
    shell.run_posted();
    ASSERT_EQ(shell.emitted.size(), 1u);
    EXPECT_EQ(shell.emitted[0].second["status"], "error");
    EXPECT_EQ(shell.emitted[0].second["message"], "Printer niet geregistreerd: weg");
}

TEST_F(StatusWindow, FitWindowClampsRoundsUpAndKeepsTheWidth) {
    // Each pair is a content height and the expected window height: 250 is raised to the floor of
    // 300, 900 is cut to the ceiling of 760, 500.2 is rounded up to 501, and 300, 760 and 612 pass
    // unchanged.
    const std::pair<double, double> targets[] = {{250, 300}, {900, 760}, {500.2, 501},
                                                 {300, 300}, {760, 760}, {612, 612}};
    for (const auto& [content, target] : targets) {
        EXPECT_EQ(fit_window_target(content), target) << content;
    }
    show_status_window(runtime);
    shell.window->logical_size = {500, 440};
    // With a scale of 2 the result is still 501, so the fit works in logical pixels.
    shell.scale = 2.0;
    fit_window(runtime, 500.2);
    // The width goes back to the spec's 480 rather than the 500 it had.
    EXPECT_EQ(shell.window->logical_size.width, 480);
    EXPECT_EQ(shell.window->logical_size.height, 501);

    // Within one logical pixel the size is left alone.
    shell.window->logical_size = {500, 501.5};
    // 500.6 rounds up to 501, only 0.5 from the current 501.5, so no resize happens; the width
    // staying at 500 shows that no resize was made.
    fit_window(runtime, 500.6);
    EXPECT_EQ(shell.window->logical_size.width, 500);
}

TEST_F(StatusWindow, FirstFitRevealsOnceAndAClosedWindowIsMadeAfreshWhenShownAgain) {
    show_status_window(runtime);
    // The window's height is already the spec's 440, so only the reveal and its focus happen.
    fit_window(runtime, 440);  // within one pixel: no resize, but the first reveal
    EXPECT_TRUE(shell.window->visible);
    EXPECT_EQ(shell.window->focus_count, 1);

    // The user closes the window: it goes with its page, and the timer and later fits bring
    // nothing back.
    EXPECT_TRUE(handle_close_request(runtime, "status"));
    EXPECT_FALSE(shell.window.has_value());
    // The reveal timer set for the first window fires here and must not bring it back.
    ASSERT_TRUE(shell.run_posted_within(2s));
    fit_window(runtime, 600);
    EXPECT_FALSE(shell.window.has_value());

    // The tray's "Toon venster" makes it afresh, shown once its page has measured itself.
    show_status_window(runtime);
    ASSERT_TRUE(shell.window.has_value());
    EXPECT_FALSE(shell.window->visible);
    fit_window(runtime, 440);
    EXPECT_TRUE(shell.window->visible);
    // The count belongs to the new window, so 1 means it was focused once, on its own reveal.
    EXPECT_EQ(shell.window->focus_count, 1);
    // Two creations in the journal show that the second show built a new window rather than
    // unhiding the old one.
    EXPECT_EQ(std::count(shell.journal.begin(), shell.journal.end(), "window:create"), 2);
}

TEST_F(StatusWindow, ASilentPageIsShownByTheTimer) {
    show_status_window(runtime);
    // No `fit_window` call follows, so only the timer can reveal it, at the spec's 440 height, and
    // the shared status then records the reveal.
    EXPECT_FALSE(shell.window->visible);
    ASSERT_TRUE(shell.run_posted_within(2s));
    EXPECT_TRUE(shell.window->visible);
    EXPECT_EQ(shell.window->logical_size.height, 440);
    EXPECT_TRUE(runtime.status().now().window_revealed);
}

TEST_F(StatusWindow, CloseHintIsShownOncePerInstallation) {
    show_status_window(runtime);
    EXPECT_TRUE(handle_close_request(runtime, "status"));
    EXPECT_FALSE(shell.window.has_value());
    show_status_window(runtime);
    EXPECT_TRUE(handle_close_request(runtime, "status"));
    // The second close adds no notification; the hint was already marked as shown.
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].first, "tronkveld Drukvink");
    EXPECT_EQ(shell.notifications[0].second, close_hint(true));
    EXPECT_EQ(settings::load_settings().hide_hint_shown, true);

    // The next run of the program remembers.
    FakeShell next_shell;
    // A fresh shell and `Runtime` stand for a new run, and only the settings file in the sandbox
    // carries the flag across.
    Runtime next{next_shell, login, make_process_config(std::nullopt)};
    show_status_window(next);
    EXPECT_TRUE(handle_close_request(next, "status"));
    EXPECT_TRUE(next_shell.notifications.empty());
    EXPECT_FALSE(next_shell.window.has_value());
}

// The notice and the page say where the window is found again: in the tray's menu, or, on a
// desktop that shows no tray, by starting the program again.
TEST_F(StatusWindow, WithoutATrayTheWayBackIsThroughTheProgramMenu) {
    EXPECT_EQ(close_hint(true),
              "Draait nog op de achtergrond. Kies \u201cToon venster\u201d in het menu van het "
              "Drukvink-icoontje in het systeemvak om het venster terug te openen.");
    // Without a tray host the payload reports no tray and the close notice uses the other text.
    shell.tray_host = false;
    EXPECT_EQ(status_payload(runtime)["trayShown"], false);
    show_status_window(runtime);
    EXPECT_TRUE(handle_close_request(runtime, "status"));
    ASSERT_EQ(shell.notifications.size(), 1u);
    EXPECT_EQ(shell.notifications[0].second,
              "Draait nog op de achtergrond. Start Drukvink opnieuw vanuit je programma\u2019s "
              "om het venster terug te openen; met de rechtermuisknop op Drukvink vind je ook "
              "Stoppen.");
    // Switching back shows that `status_payload` reads the tray host each time it is built.
    shell.tray_host = true;
    EXPECT_EQ(status_payload(runtime)["trayShown"], true);
}

TEST_F(StatusWindow, FailedCreationIsLoggedAndTriedAgain) {
    shell.fail_create_window = "geen beeldscherm";
    ::testing::internal::CaptureStderr();
    show_status_window(runtime);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr(" Statusvenster openen mislukt: geen beeldscherm\n"));
    EXPECT_FALSE(shell.window.has_value());
    // The failed attempt leaves nothing behind that blocks the next one.
    shell.fail_create_window.reset();
    show_status_window(runtime);
    EXPECT_TRUE(shell.window.has_value());
}

TEST_F(StatusWindow, CommandsAnswerThePage) {
    login.enabled = true;
    // Before registration an unknown command has no answer.
    EXPECT_FALSE(shell.call("request_status").has_value());  // not registered yet
    bool retried = false;
    register_window_commands(runtime, [&] {
        retried = true;
        return false;
    });
    EXPECT_EQ(
        shell.call("request_status").value().dump(),
        R"({"status":"starting","message":"","autostartActive":true,"autostartSupported":true,"trayShown":true})");
    // `retry_autostart` answers whatever the registered callback returns, here false.
    EXPECT_EQ(shell.call("retry_autostart").value(), shell::Json(false));
    EXPECT_TRUE(retried);
    EXPECT_EQ(shell.call("open_web_app").value(), shell::Json(nullptr));
    EXPECT_THAT(shell.opened_urls, ::testing::ElementsAre(runtime.config().base_url));
    // fit_window without a window does nothing; without a numeric height it is refused.
    EXPECT_EQ(shell.call("fit_window", {{"height", 500}}).value(), shell::Json(nullptr));
    EXPECT_FALSE(shell.call("fit_window", {{"height", "500"}}).has_value());
    EXPECT_FALSE(shell.call("fit_window").has_value());
}

}  // namespace
}  // namespace drukvink

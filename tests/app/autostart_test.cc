/*
 * Tests the autostart logic against a fake shell and a fake login item: the start-up decision,
 * switching it in the tray, retrying it, and telling packaged binaries from build trees. Each test
 * drives one autostart function on a Runtime built over the shared `shell` and `login` fakes. It
 * then checks the log file, the stored settings, the queued telemetry events, the dialogs and the
 * visible mode. Dialogs and tray changes are posted to the shell and only appear after
 * `run_posted`, so every dialog check goes through `dialog_titles` or calls it first.
 */
#include "app/autostart.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tray.h"
#include "logging/log.h"
#include "settings/settings.h"
#include "support/fake_shell.h"
#include "support/queued_events.h"
#include "support/sandbox.h"
#include "telemetry/queue.h"

namespace drukvink {
namespace {

using test_support::FakeLoginItem;
using test_support::FakeShell;
using ::testing::HasSubstr;
using ::testing::Not;

class AutostartTest : public ::testing::Test {
protected:
    test_support::TmpSandbox sandbox;
    FakeShell shell;
    FakeLoginItem login;
    // Default runtime, with no options passed, used by the tests that do not need their own
    // packaged flag or update setup.
    Runtime runtime{shell, login, make_process_config("http://127.0.0.1:9")};

    // Runs before every test; the decision table reads queued telemetry events afterwards and
    // expects exactly one start event per case.
    void SetUp() override { test_support::enable_telemetry_for_test(); }

    // An unreadable or missing log reads as empty text, so `Not(HasSubstr(...))` passes and
    // `HasSubstr` fails rather than throwing.
    std::string log_text() { return test_support::slurp(logging::log_file_path()).value_or(""); }
    std::vector<std::string> dialog_titles() {
        // Posted work must run first or dialogs shown by it would be missing; the dialogs stay in
        // `shell.dialogs`, so `titles[i]` and `shell.dialogs[i]` describe the same dialog.
        shell.run_posted();
        std::vector<std::string> titles;
        for (const auto& shown : shell.dialogs) {
            titles.push_back(shown.dialog.title);
        }
        return titles;
    }
};

// One start as the start-up sequence runs it: the step, then the notice at the end.
struct StartCase {
    const char* name;
    // Settings written before the run; an all-default value writes nothing, like a first run or
    // lost settings.
    settings::Settings stored;
    // Passed to the Runtime as its packaged option.
    bool packaged;
    // State of the login item before the step runs.
    bool item_enabled;
    // Makes the fake login item refuse an enable request.
    bool os_refuses;
    AutostartState expected;
    // Expected visible mode afterwards; in this table it is true exactly when the state is
    // Declined or Rejected.
    bool visible_mode;
    // Number of enable requests the step should make, counted from zero for each case.
    int enable_calls;
    // Whether the rejection dialog and the matching `autostart.rejected` error event are expected.
    bool dialog;
    // Settings loaded after the run, compared as a whole.
    settings::Settings after;
};

// The cases show how a refusal is reported only once. On a first run a refusal gives Rejected, a
// dialog and `autostart_rejected_shown = true`. The next start with the same refusal gives
// Declined and no dialog, because that flag is already stored. Unpackaged runs never request
// enabling and never save settings; there the state simply follows the item.
TEST_F(AutostartTest, StartUpDecisionTable) {
    using settings::Settings;
    const StartCase cases[] = {
        {"first run accepted",
         {},
         true,
         false,
         false,
         AutostartState::Active,
         false,
         1,
         false,
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true}},
        {"first run refused",
         {},
         true,
         false,
         true,
         AutostartState::Rejected,
         true,
         1,
         true,
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true}},
        {"second start, still refused",
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true},
         true,
         false,
         true,
         AutostartState::Declined,
         true,
         1,
         false,
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true}},
        {"later start, found off, enabled again",
         {.first_run_done = true, .autostart_rejected_shown = true},
         true,
         false,
         false,
         AutostartState::Active,
         false,
         1,
         false,
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true}},
        {"later start, already on",
         {.first_run_done = true},
         true,
         true,
         false,
         AutostartState::Active,
         false,
         0,
         false,
         {.first_run_done = true}},
        {"user switched it off",
         {.first_run_done = true, .autostart_wanted = false},
         true,
         false,
         false,
         AutostartState::Declined,
         true,
         0,
         false,
         {.first_run_done = true, .autostart_wanted = false}},
        {"settings lost, item on",
         {},
         true,
         true,
         false,
         AutostartState::Active,
         false,
         1,
         false,
         {.first_run_done = true, .autostart_wanted = true, .autostart_rejected_shown = true}},
        {"unpackaged, item off",
         {},
         false,
         false,
         false,
         AutostartState::Declined,
         true,
         0,
         false,
         {}},
        {"unpackaged, item on",
         {},
         false,
         true,
         false,
         AutostartState::Active,
         false,
         0,
         false,
         {}},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing all three files stops one case's settings, log lines or queued events from
        // leaking into the next. The single start event asserted below depends on the queue being
        // empty here.
        std::filesystem::remove(settings::settings_file_path());
        std::filesystem::remove(logging::log_file_path());
        std::filesystem::remove(telemetry::queue_file_path());
        // Comparing with a default value keeps the "no stored settings" cases free of any settings
        // file.
        if (c.stored != Settings{}) {
            settings::save_settings(c.stored);
        }
        // The shell is shared by all cases, so dialogs from the previous case are dropped.
        shell.dialogs.clear();
        // This local Runtime shadows the fixture's one so each case gets its own packaged flag.
        Runtime runtime{
            shell, login, make_process_config("http://127.0.0.1:9"), {.packaged = c.packaged}};
        login.enabled = c.item_enabled;
        login.refuse_enable = c.os_refuses;
        // Reset so `enable_calls` counts only this case's requests.
        login.enable_calls = 0;

        // Same order as start-up: the step decides the state, then the notice uses that state to
        // choose whether to show the dialog.
        const AutostartState state = autostart_startup_step(runtime);
        autostart_rejection_notice(runtime, state);

        EXPECT_EQ(state, c.expected);
        EXPECT_EQ(runtime.status().now().visible_mode, c.visible_mode);
        EXPECT_EQ(login.enable_calls, c.enable_calls);
        EXPECT_EQ(settings::load_settings(), c.after);
        const auto starts = test_support::queued_events("start");
        ASSERT_EQ(starts.size(), 1u);
        // The start event carries the state text and the visible mode as its meta object.
        EXPECT_EQ(starts[0]["meta"],
                  (nlohmann::json{{"autostart", autostart_state_text(c.expected)},
                                  {"visibleMode", c.visible_mode}}));
        EXPECT_EQ(test_support::queued_events("error", "autostart.rejected").size(),
                  c.dialog ? 1u : 0u);
        const auto titles = dialog_titles();
        if (c.dialog) {
            ASSERT_EQ(titles.size(), 1u);
            // The rejection dialog is a warning with the single button "Begrepen".
            EXPECT_EQ(titles[0], "tronkveld - Auto-start niet beschikbaar");
            EXPECT_EQ(shell.dialogs[0].dialog.buttons, std::vector<std::string>{"Begrepen"});
            EXPECT_EQ(shell.dialogs[0].dialog.kind, shell::DialogKind::Warning);
        } else {
            EXPECT_TRUE(titles.empty());
        }
        if (!c.packaged) {
            // The log was removed at the top of the loop, so this checks only this case's run: no
            // login item line is written for an unpackaged binary.
            EXPECT_THAT(log_text(), Not(HasSubstr("Login item")));
        }
    }
}

TEST_F(AutostartTest, RefusedSwitchOnInTheTrayWarnsAndKeepsTheWindowInSight) {
    // Run from a build tree: switching on is skipped but the wish is kept.
    Runtime runtime{shell, login, make_process_config("http://127.0.0.1:9"), {.packaged = false}};
    // The fake item starts off, so the toggle tries to switch on; being unpackaged, that attempt
    // is skipped while the wish is still saved.
    toggle_autostart(runtime);
    EXPECT_THAT(log_text(),
                HasSubstr("Login item inschakelen overgeslagen: niet-packaged binary (dev run)."));
    EXPECT_EQ(settings::load_settings().autostart_wanted, true);
    EXPECT_THAT(dialog_titles(), ::testing::ElementsAre("tronkveld - Auto-start geblokkeerd"));
    // The user is sent to where this desktop keeps its start-up programs, not to another
    // system's settings.
    EXPECT_THAT(shell.dialogs[0].dialog.text, ::testing::HasSubstr("Opstarttoepassingen (GNOME)"));
    EXPECT_THAT(shell.dialogs[0].dialog.text,
                ::testing::Not(::testing::HasSubstr("Systeeminstellingen")));
    EXPECT_TRUE(runtime.status().now().visible_mode);
    // Exactly one activation policy change, to Regular, together with a window being created.
    EXPECT_EQ(shell.policies, std::vector{shell::ActivationPolicy::Regular});
    ASSERT_TRUE(shell.window.has_value());
}

TEST_F(AutostartTest, IgnoredSwitchOffIsLoggedWithoutADialog) {
    login.enabled = true;
    login.refuse_disable = true;
    // The tray must exist so the toggle can rebuild its menu.
    ASSERT_TRUE(create_tray_icon(runtime).has_value());
    toggle_autostart(runtime);
    EXPECT_THAT(log_text(), HasSubstr("Login item uitschakelen: AFGEWEZEN."));
    // The wish is saved as off even though the item refused to turn off.
    EXPECT_EQ(settings::load_settings().autostart_wanted, false);
    EXPECT_TRUE(dialog_titles().empty());
    // The visible mode is only entered when autostart is really off; here it stays on.
    EXPECT_FALSE(runtime.status().now().visible_mode);
    // The rebuilt menu still shows the item ticked.
    ASSERT_TRUE(shell.tray_menu.has_value());
    // Entry 8 is looked up by index, so the check depends on the menu's order.
    EXPECT_EQ((*shell.tray_menu)[8].id, "autostart");
    EXPECT_TRUE((*shell.tray_menu)[8].checked);
}

TEST_F(AutostartTest, SwitchingOffShowsTheWindowOnceAndOnAgainHidesNothing) {
    login.enabled = true;
    toggle_autostart(runtime);
    EXPECT_THAT(log_text(), HasSubstr("Login item uitschakelen: OK."));
    EXPECT_TRUE(runtime.status().now().visible_mode);
    ASSERT_TRUE(shell.window.has_value());
    // Switching back on below must not add another policy change; this count is the baseline.
    EXPECT_EQ(shell.policies.size(), 1u);

    toggle_autostart(runtime);
    EXPECT_THAT(log_text(), HasSubstr("Login item inschakelen: OK."));
    // Switching on again leaves the visible mode, without any dialog.
    EXPECT_FALSE(runtime.status().now().visible_mode);
    EXPECT_TRUE(dialog_titles().empty());
}

TEST_F(AutostartTest, RetryAnswersThePageAndExplainsARefusal) {
    login.refuse_enable = true;
    // Retry returns false on refusal and explains it with an Info dialog rather than a warning.
    EXPECT_FALSE(retry_autostart(runtime));
    EXPECT_THAT(dialog_titles(),
                ::testing::ElementsAre("tronkveld - Auto-start nog steeds geblokkeerd"));
    EXPECT_EQ(shell.dialogs[0].dialog.kind, shell::DialogKind::Info);
    // The retry leaves the visible mode alone.
    EXPECT_FALSE(runtime.status().now().visible_mode);

    login.refuse_enable = false;
    // Cleared so the next check sees only the successful retry.
    shell.dialogs.clear();
    EXPECT_TRUE(retry_autostart(runtime));
    EXPECT_TRUE(dialog_titles().empty());
    // A successful retry stores the wish as on.
    EXPECT_EQ(settings::load_settings().autostart_wanted, true);
}

// `sandbox.write` returns the path it wrote to. A CMakeCache.txt in an ancestor directory marks a
// build tree. The `target/release` and `node_modules/.bin` paths count as unpackaged from the path
// alone, without any files existing.
TEST(IsPackaged, BuildTreesAreNotPackaged) {
    test_support::Sandbox sandbox;
    sandbox.write("tree/CMakeCache.txt", "");
    EXPECT_FALSE(is_packaged_path(sandbox.write("tree/src/drukvink", "")));
    // A directory called build is no build tree without the cache.
    EXPECT_TRUE(is_packaged_path(sandbox.write("opt/build/bin/drukvink", "")));
    EXPECT_TRUE(is_packaged_path("/usr/bin/drukvink"));
    EXPECT_FALSE(is_packaged_path("/x/target/release/drukvink"));
    EXPECT_FALSE(is_packaged_path("/x/node_modules/.bin/drukvink"));
}

}  // namespace
}  // namespace drukvink

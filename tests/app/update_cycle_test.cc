/*
 * Tests for the update cycle. `check_for_update` asks `ScriptedUpdater` for a release, downloads
 * it into a waiting slot, sets `update_ready` and offers a restart dialog, and
 * `install_pending_update` takes that slot at most once, installs and restarts through the shell.
 * Failures of the check, download, install or restart are logged with their first line only,
 * recorded as telemetry with the target version in meta where one is known, and leave
 * `update_ready` false. A version loaded through `load_refused_update` is skipped by later checks.
 * `SetUp` creates the tray icon so the update item at index 7 can be read, and `update_item_text`
 * runs posted tasks first because menu refreshes are posted.
 */
#include "app/update_cycle.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tray.h"
#include "logging/log.h"
#include "support/fake_shell.h"
#include "support/queued_events.h"
#include "support/sandbox.h"
#include "support/scripted_updater.h"
#include "support/wait.h"

namespace drukvink {
namespace {

using lifecycle::Release;

using test_support::FakeLoginItem;
using test_support::FakeShell;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using test_support::ScriptedUpdater;

class UpdateCycleTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_support::enable_telemetry_for_test();
        ASSERT_TRUE(create_tray_icon(runtime).has_value());
        shell.run_posted();
    }

    std::string log_text() { return test_support::slurp(logging::log_file_path()).value_or(""); }
    std::string update_item_text() {
        shell.run_posted();
        return (*shell.tray_menu)[7].text;
    }

    test_support::TmpSandbox sandbox;
    FakeShell shell;
    FakeLoginItem login;
    ScriptedUpdater updater;
    // `updater` is declared before `runtime`, so the pointer handed to the `Runtime` refers to a
    // live object for the runtime's whole life.
    Runtime runtime{shell, login, make_process_config("http://127.0.0.1:9"), {.updater = &updater}};
};

TEST_F(UpdateCycleTest, NoReleaseLeavesNoTrace) {
    check_for_update(runtime);
    shell.run_posted();
    // With no release found there is no log line, dialog, event or download, and the menu keeps
    // its default text.
    EXPECT_THAT(log_text(), Not(HasSubstr("Update")));
    EXPECT_TRUE(shell.dialogs.empty());
    EXPECT_TRUE(test_support::queued_events().empty());
    EXPECT_EQ(updater.downloads, 0);
    EXPECT_EQ(update_item_text(), "Controleren op updates");
}

TEST_F(UpdateCycleTest, AReadyUpdateWaitsForTheUserAndThenInstallsAndRestarts) {
    updater.found = std::optional<Release>(Release{.version = "1.4.0"});
    check_for_update(runtime);
    // Both log lines are there as soon as `check_for_update` returns, before any posted task runs.
    EXPECT_THAT(log_text(),
                HasSubstr("Update beschikbaar (1.4.0) - downloaden op de achtergrond..."));
    EXPECT_THAT(log_text(), HasSubstr("Update gedownload - gereed voor installatie"));
    EXPECT_EQ(update_item_text(), "Update gereed - opnieuw opstarten");
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Update gereed");
    EXPECT_THAT(shell.dialogs[0].dialog.buttons, ElementsAre("Opnieuw opstarten", "Later"));

    // "Later" keeps it waiting; so does a second check, which offers it again.
    shell.dialogs[0].on_answer("Later");
    check_for_update(runtime);
    shell.run_posted();
    EXPECT_EQ(shell.dialogs.size(), 2u);
    EXPECT_EQ(updater.downloads, 2);
    EXPECT_EQ(updater.installs, 0);

    // The tray item now installs what waits (off the main thread) and restarts.
    update_menu_action(runtime);
    // The install runs on a thread the runtime owns; joining it and then running posted tasks lets
    // the restart happen before the checks.
    runtime.join_threads();
    shell.run_posted();
    EXPECT_EQ(updater.installed, "new program");
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_THAT(log_text(), HasSubstr("Update installeren en opnieuw opstarten..."));
}

TEST_F(UpdateCycleTest, AFailedInstallClearsTheReadyState) {
    updater.found = std::optional<Release>(Release{.version = "2.0.0"});
    // The two-line failure lets the test show that only the first line reaches the log and the
    // event.
    updater.install_result = failure("rename: Permission denied\nmore detail");
    check_for_update(runtime);
    shell.run_posted();
    shell.dialogs[0].on_answer("Opnieuw opstarten");
    // The answer installs on a thread of its own, which posts the menu's refresh when done.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            shell.run_posted();
            return !runtime.status().now().update_ready &&
                   update_item_text() == "Controleren op updates";
        },
        std::chrono::seconds(10)));
    EXPECT_THAT(log_text(), HasSubstr("Update installeren mislukt: rename: Permission denied\n"));
    const auto events = test_support::queued_events("error", "update.install");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "rename: Permission denied");
    EXPECT_EQ(events[0]["meta"], (nlohmann::json{{"toVersion", "2.0.0"}}));
    EXPECT_EQ(update_item_text(), "Controleren op updates");
    EXPECT_FALSE(runtime.status().now().update_ready);
    EXPECT_EQ(shell.restarts, 0);
    // The slot is empty now: installing again does nothing.
    install_pending_update(runtime);
    EXPECT_EQ(updater.installs, 1);
}

TEST_F(UpdateCycleTest, ARestartThatFailsIsLoggedAndRecordedAndTheTrayItemStaysUsable) {
    updater.found = std::optional<Release>(Release{.version = "2.0.0"});
    shell.fail_restart = "execv: Permission denied";
    check_for_update(runtime);
    install_pending_update(runtime);
    shell.run_posted();
    // The count records attempts: the one restart was tried and failed.
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_THAT(log_text(), HasSubstr("Opnieuw opstarten mislukt: execv: Permission denied"));
    const auto events = test_support::queued_events("error", "update.install");
    ASSERT_EQ(events.size(), 1u);
    // A failed restart is recorded under the install code, with the version it was moving to.
    EXPECT_EQ(events[0]["meta"], (nlohmann::json{{"toVersion", "2.0.0"}}));
    EXPECT_FALSE(runtime.status().now().update_ready);
    EXPECT_EQ(update_item_text(), "Controleren op updates");
}

TEST_F(UpdateCycleTest, TwoConcurrentInstallsTakeTheUpdateOnce) {
    updater.found = std::optional<Release>(Release{.version = "2.0.0"});
    check_for_update(runtime);
    // The two threads race for the same slot; only one of them may take it, so one install and one
    // restart follow.
    std::thread first([&] { install_pending_update(runtime); });
    std::thread second([&] { install_pending_update(runtime); });
    first.join();
    second.join();
    shell.run_posted();
    EXPECT_EQ(updater.installs, 1);
    EXPECT_EQ(shell.restarts, 1);
}

TEST_F(UpdateCycleTest, FailuresAreLoggedWithTheirFirstLineOnly) {
    // A first line of 250 characters is cut to 200, and the second line is dropped from both the
    // log and the event.
    updater.found = failure(std::string(250, 'x') + "\nsecond line");
    check_for_update(runtime);
    EXPECT_THAT(log_text(), HasSubstr("Update-check mislukt: " + std::string(200, 'x') + "\n"));

    updater.found = std::optional<Release>(Release{.version = "3.0.0"});
    // A download failure carries `toVersion` in its meta, while the failed check above has empty
    // meta.
    updater.payload = failure("handtekening ongeldig");
    check_for_update(runtime);
    EXPECT_THAT(log_text(), HasSubstr("Update downloaden mislukt: handtekening ongeldig\n"));
    const auto checks = test_support::queued_events("error", "update.check");
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks[0]["message"], std::string(200, 'x'));
    EXPECT_EQ(checks[0]["meta"], nlohmann::json::object());
    const auto downloads = test_support::queued_events("error", "update.download");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0]["meta"], (nlohmann::json{{"toVersion", "3.0.0"}}));
    EXPECT_FALSE(runtime.status().now().update_ready);
}

TEST(ShortError, FirstLineAtMostTwoHundredCharacters) {
    EXPECT_EQ(short_error(""), "");
    EXPECT_EQ(short_error("een\ntwee"), "een");
    EXPECT_EQ(short_error("\nna"), "");
    // Characters, not bytes: 250 two-byte letters keep 200 of them whole.
    std::string accented;
    for (int i = 0; i < 250; ++i)
        accented += "\u00e9";
    // 250 two-byte letters are 500 bytes; keeping 200 characters keeps 400 bytes, none of them
    // split.
    EXPECT_EQ(short_error(accented), accented.substr(0, 400));
}

// The previous build, started again in place of an update that did not come up, tells the user
// once and refuses that version from then on, in this run and the next; a newer one is taken.
TEST_F(UpdateCycleTest, AnUpdateThatDidNotComeUpIsToldOnceAndNeverOfferedAgain) {
    // Giving a version tells the user once: a dialog, a log line and one install event.
    load_refused_update(runtime, "2.0.0");
    shell.run_posted();
    ASSERT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Update mislukt");
    EXPECT_THAT(shell.dialogs[0].dialog.text, HasSubstr("De nieuwe versie (2.0.0) kon op deze "
                                                        "computer niet starten"));
    EXPECT_THAT(log_text(),
                HasSubstr("Update naar versie 2.0.0 startte niet - vorige versie teruggezet\n"));
    EXPECT_EQ(test_support::queued_events("error", "update.install").size(), 1u);

    updater.found = std::optional<Release>(Release{.version = "2.0.0"});
    // The refused version is skipped before any download.
    check_for_update(runtime);
    EXPECT_EQ(updater.downloads, 0);
    EXPECT_THAT(log_text(), HasSubstr("Update 2.0.0 overgeslagen: deze versie startte eerder "
                                      "niet op deze computer"));

    // The next run reads the refusal without telling the user again.
    Runtime next_run{
        shell, login, make_process_config("http://127.0.0.1:9"), {.updater = &updater}};
    // `std::nullopt` reads the refusal recorded earlier; no new dialog follows, as the count of
    // one below shows.
    load_refused_update(next_run, std::nullopt);
    EXPECT_EQ(next_run.refused_update(), "2.0.0");
    check_for_update(next_run);
    shell.run_posted();
    EXPECT_EQ(updater.downloads, 0);
    EXPECT_EQ(shell.dialogs.size(), 1u);

    // A different version is not refused and is downloaded.
    updater.found = std::optional<Release>(Release{.version = "2.0.1"});
    check_for_update(next_run);
    EXPECT_EQ(updater.downloads, 1);
}

}  // namespace
}  // namespace drukvink

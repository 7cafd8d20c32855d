#include "app/package_upgrade.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/tray.h"
#include "app/update_cycle.h"
#include "config/process_config.h"
#include "logging/log.h"
#include "support/fake_shell.h"
#include "support/sandbox.h"
#include "support/wait.h"

namespace drukvink {
namespace {

using test_support::FakeLoginItem;
using test_support::FakeShell;
using test_support::Sandbox;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A packaged program whose file the package manager replaces while it runs. The package
// manager's answers come from a stand-in for dpkg-query that reads them from a file.
class PackageUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        Sandbox::write_file(program, "version one");
        std::filesystem::permissions(query, std::filesystem::perms(0755));
        say_installed(std::string(app_version()));
        ASSERT_TRUE(create_tray_icon(runtime).has_value());
        start_upgrade_watch(runtime, {.executable = program,
                                      .package = "drukvink",
                                      .period = 10ms,
                                      .package_query = query_path});
    }
    void TearDown() override { runtime.join_threads(); }

    void say(const std::string& status, const std::string& version) {
        Sandbox::write_file(answer, status + "\n" + version + "\n");
    }
    void say_installed(const std::string& version) { say("install ok installed", version); }
    // What the package manager does to the program file: a new file renamed over it.
    void replace_program(const std::string& content) {
        Sandbox::write_file(sandbox / "bin/drukvink.dpkg-new", content);
        std::filesystem::rename(sandbox / "bin/drukvink.dpkg-new", program);
    }
    // Long enough for the watch to look many times.
    void let_it_look() {
        std::this_thread::sleep_for(200ms);
        shell.run_posted();
    }
    std::string update_item_text() {
        shell.run_posted();
        return (*shell.tray_menu)[7].text;
    }

    Sandbox sandbox;
    std::filesystem::path program = sandbox / "bin/drukvink";
    std::filesystem::path answer = sandbox / "answer";
    std::filesystem::path query =
        sandbox.write("dpkg-query", "#!/bin/sh\n[ \"$4\" = drukvink ] || exit 1\ncat \"" +
                                        answer.string() + "\"\n");
    std::string query_path = query.string();
    test_support::TmpSandbox tmp;
    FakeShell shell;
    FakeLoginItem login;
    Runtime runtime{shell,
                    login,
                    make_process_config("http://127.0.0.1:9"),
                    {.updates_managed_by = lifecycle::FixedInstallation{
                         .updater = lifecycle::FixedInstallation::Updater::PackageManager,
                         .reason = program.string() + " hoort bij pakket drukvink",
                         .package = "drukvink"}}};
};

TEST_F(PackageUpgradeTest, ANewVersionIsToldOnceConfiguredAndTheRestartUsesIt) {
    // The same version put in again, and a new one still being unpacked: nothing to tell yet.
    replace_program("version one again");
    let_it_look();
    say("install ok unpacked", "9.9.9");
    replace_program("version two");
    let_it_look();
    EXPECT_TRUE(shell.dialogs.empty());
    EXPECT_EQ(update_item_text(), "Controleren op updates");

    say_installed("9.9.9");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            shell.run_posted();
            return !shell.dialogs.empty();
        },
        10s));
    EXPECT_EQ(shell.dialogs[0].dialog.title, "tronkveld - Update geïnstalleerd");
    EXPECT_THAT(shell.dialogs[0].dialog.text, HasSubstr("Versie 9.9.9 van Drukvink is "
                                                        "geïnstalleerd."));
    EXPECT_THAT(test_support::slurp(logging::log_file_path()).value_or(""),
                HasSubstr("Versie 9.9.9 is geïnstalleerd via het pakketbeheer - opnieuw "
                          "opstarten om die te gebruiken\n"));
    EXPECT_EQ(update_item_text(), "Update gereed - opnieuw opstarten");

    // "Later" leaves the restart to the tray's item; the version is not told again.
    shell.dialogs[0].on_answer("Later");
    replace_program("version two again");
    let_it_look();
    EXPECT_EQ(shell.dialogs.size(), 1u);
    EXPECT_EQ(shell.restarts, 0);
    update_menu_action(runtime);
    shell.run_posted();
    EXPECT_EQ(shell.restarts, 1);

    // A restart that fails keeps the program running and the item offered.
    shell.fail_restart = "execv: Permission denied";
    shell.dialogs[0].on_answer("Opnieuw opstarten");
    shell.run_posted();
    EXPECT_THAT(test_support::slurp(logging::log_file_path()).value_or(""),
                HasSubstr("Opnieuw opstarten mislukt: execv: Permission denied\n"));
    EXPECT_EQ(update_item_text(), "Update gereed - opnieuw opstarten");
}

}  // namespace
}  // namespace drukvink

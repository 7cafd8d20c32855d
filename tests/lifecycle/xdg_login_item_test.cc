/*
 * Tests XdgLoginItem, which writes and removes a desktop entry that starts a given executable with
 * --hidden, and reads an entry back to decide whether the item is enabled. Each test points an
 * item at a path inside a Sandbox, then calls enable, is_enabled and disable in turn and checks
 * the file that results. default_entry_path is checked with XDG_CONFIG_HOME and HOME set through
 * ScopedEnv, including with both unset, where enable must fail without writing anywhere.
 */
#include "lifecycle/xdg_login_item.h"

#include <set>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using test_support::Sandbox;

TEST(XdgLoginItem, EnableWritesAnEntryThatRunsThisExecutableHidden) {
    Sandbox sandbox;
    // Characters that desktop entries quote, escape or read as field codes.
    const std::filesystem::path executable = "/opt/Tronk veld/100% \"echt\"/$drukvink\\bin";
    XdgLoginItem item(sandbox / "config/autostart/nl.tronkveld.drukvink.desktop", executable);
    EXPECT_EQ(item.is_enabled(), false);

    ASSERT_TRUE(item.enable().has_value());
    const auto text = test_support::slurp(item.entry()).value();
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    // The path is wrapped in double quotes and its percent sign is doubled. Each quote, dollar and
    // backslash gets an escaping backslash, and every backslash is then doubled again. In the raw
    // string this leaves two backslashes before a quote or dollar, and four for the single
    // backslash in the path.
    EXPECT_NE(text.find(R"(Exec="/opt/Tronk veld/100%% \\"echt\\"/\\$drukvink\\\\bin" --hidden)"),
              std::string::npos)
        << text;
    EXPECT_EQ(item.is_enabled(), true);
    // No file named as the entry plus .tmp is left beside the entry once enable has returned.
    EXPECT_FALSE(std::filesystem::exists(item.entry().string() + ".tmp"));

    ASSERT_TRUE(item.disable().has_value());
    EXPECT_EQ(item.is_enabled(), false);
    // Disabling what is not there is not an error.
    EXPECT_TRUE(item.disable().has_value());
}

TEST(XdgLoginItem, EntriesSwitchedOffOrRunningSomethingElseAreNotEnabled) {
    Sandbox sandbox;
    const std::filesystem::path entry = sandbox / "autostart/x.desktop";
    XdgLoginItem item(entry, "/usr/bin/drukvink");
    // The same entry file is overwritten for each case and read again. An entry counts as on only
    // if it is in the [Desktop Entry] group and its Exec starts with this executable, quoted or
    // bare. Hidden=true or X-GNOME-Autostart-enabled=false turns it off. An unclosed quote, a
    // different path, a different group or a missing Exec also read as off.
    const struct {
        const char* text;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=/usr/bin/drukvink --hidden\n", true},
        {"[Desktop Entry]\nExec=\"/usr/bin/drukvink\" --hidden\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=/usr/bin/drukvink --hidden\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/usr/bin/drukvink\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=/usr/local/bin/drukvink --hidden\n", false},
        {"[Desktop Entry]\nExec=\"/usr/bin/drukvink --hidden\n", false},
        {"[Other]\nExec=/usr/bin/drukvink\n", false},
        {"[Desktop Entry]\nName=no exec\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Sandbox::write_file(entry, c.text);
        EXPECT_EQ(item.is_enabled(), c.enabled);
    }
}

TEST(XdgLoginItem, AnUnwritablePlaceIsAnErrorAndStaysDisabled) {
    Sandbox sandbox;
    // A file where the directory should be stops even root.
    const auto blocked = sandbox.write("autostart", "not a directory");
    XdgLoginItem item(blocked / "x.desktop", "/usr/bin/drukvink");
    // enable cannot create the autostart directory over the plain file, so it returns an error,
    // and is_enabled must not report the entry as on.
    EXPECT_FALSE(item.enable().has_value());
    EXPECT_EQ(item.is_enabled(), false);
}

TEST(XdgLoginItem, EntryLivesUnderTheConfigHome) {
    {
        test_support::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(XdgLoginItem::default_entry_path(),
                  std::filesystem::path("/cfg/autostart/nl.tronkveld.drukvink.desktop"));
    }
    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME followed by .config.
    test_support::ScopedEnv config("XDG_CONFIG_HOME", "relative");
    test_support::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(XdgLoginItem::default_entry_path(),
              std::filesystem::path("/home/u/.config/autostart/nl.tronkveld.drukvink.desktop"));
}

TEST(XdgLoginItem, WithoutAHomeItIsOffAndTouchesNothingWhereTheProgramStarted) {
    Sandbox sandbox;
    // A file of the user's that happens to have the name a relative entry would write aside.
    sandbox.write("work/.tmp", "de gebruiker zijn bestand");
    const test_support::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    const test_support::ScopedEnv home("HOME", std::nullopt);
    const auto started_in = std::filesystem::current_path();
    std::filesystem::current_path(sandbox / "work");

    // With neither variable set, default_entry_path gives no value, so the item is built with an
    // empty path.
    XdgLoginItem item(XdgLoginItem::default_entry_path().value_or(std::filesystem::path()),
                      "/usr/bin/drukvink");
    const auto enabled = item.enable();
    EXPECT_FALSE(enabled.has_value());
    EXPECT_EQ(item.is_enabled(), false);
    EXPECT_TRUE(item.disable().has_value());
    // The working directory is restored before the ASSERT below. A failing ASSERT returns at once
    // and would otherwise leave the process inside the sandbox.
    std::filesystem::current_path(started_in);

    ASSERT_FALSE(enabled.has_value());
    EXPECT_NE(enabled.error().find("HOME"), std::string::npos) << enabled.error();
    // The user's .tmp is unchanged, and nothing else appeared in the directory the program started
    // in. This shows an empty entry path was never turned into a write beside it.
    EXPECT_EQ(test_support::slurp(sandbox / "work/.tmp"), "de gebruiker zijn bestand");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox / "work")) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{".tmp"});
}

}  // namespace
}  // namespace drukvink::lifecycle

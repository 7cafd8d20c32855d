#include "lifecycle/xdg_login_item.h"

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
    EXPECT_NE(text.find(R"(Exec="/opt/Tronk veld/100%% \\"echt\\"/\\$drukvink\\\\bin" --hidden)"),
              std::string::npos)
        << text;
    EXPECT_EQ(item.is_enabled(), true);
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
    EXPECT_FALSE(item.enable().has_value());
    EXPECT_EQ(item.is_enabled(), false);
}

TEST(XdgLoginItem, EntryLivesUnderTheConfigHome) {
    {
        test_support::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        EXPECT_EQ(XdgLoginItem::default_entry_path(),
                  std::filesystem::path("/cfg/autostart/nl.tronkveld.drukvink.desktop"));
    }
    test_support::ScopedEnv config("XDG_CONFIG_HOME", "relative");
    test_support::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(XdgLoginItem::default_entry_path(),
              std::filesystem::path("/home/u/.config/autostart/nl.tronkveld.drukvink.desktop"));
}

}  // namespace
}  // namespace drukvink::lifecycle

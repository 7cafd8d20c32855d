/*
 * Tests for where the program keeps its data. `resolve_data_dir` uses `XDG_DATA_HOME` when it is
 * set to an absolute path, and otherwise `HOME/.local/share`, each followed by the program's own
 * folder. `data_dir` answers `system_temp_dir` (`TMPDIR`, else /tmp) until `init_data_dir` records
 * a directory, and later calls keep the first one recorded. `claim_private_directory` must end
 * with a 0700 directory of this user's, and the settings tests cover storing into an uncreatable
 * directory, partial updates and taking over the first version's file. Tests that set environment
 * variables or record the directory run in a child through `DRUKVINK_EXPECT_IN_CHILD`, whose
 * lambda returns a problem string that must be empty.
 */
#include "config/data_dir.h"

#include <sys/stat.h>

#include <functional>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/child.h"
#include "support/sandbox.h"

namespace drukvink::settings {
namespace {

using config::data_dir;
using config::init_data_dir;
using config::resolve_data_dir;
using config::system_temp_dir;
using config::user_data_home;

using test_support::Sandbox;
using test_support::ScopedEnv;

// Answers an empty string on a match and a "what: actual != wanted" line otherwise, so the child
// lambdas can add up several checks into one problem string.
std::string expect_path(const std::filesystem::path& actual, const std::filesystem::path& wanted,
                        const char* what) {
    return actual == wanted ? ""
                            : fmt::format("{}: {} != {}", what, actual.string(), wanted.string());
}

TEST(DataDir, ResolvesUnderXdgDataHomeElseHome) {
    Sandbox sandbox;
    ScopedEnv home("HOME", (sandbox / "home").string());
    {
        ScopedEnv xdg("XDG_DATA_HOME", (sandbox / "xdg").string());
        EXPECT_EQ(resolve_data_dir(), sandbox / "xdg" / "nl.tronkveld.drukvink");
        EXPECT_EQ(v1_settings_path(), sandbox / "xdg" / "tronkveld Drukvink" / "settings.json");
    }
    // An empty or relative `XDG_DATA_HOME` is ignored and the home directory is used instead.
    for (const char* ignored : {"", "relative/dir"}) {
        ScopedEnv xdg("XDG_DATA_HOME", ignored);
        EXPECT_EQ(resolve_data_dir(), sandbox / "home" / ".local/share/nl.tronkveld.drukvink");
    }
}

TEST(DataDir, TempDirComesFromTmpdirElseSlashTmp) {
    {
        ScopedEnv tmp("TMPDIR", "/some/where");
        EXPECT_EQ(system_temp_dir(), "/some/where");
    }
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(system_temp_dir(), "/tmp");
}

TEST(DataDir, IsTheTempDirUntilRecordedThenStaysFirstRecorded) {
    Sandbox sandbox;
    DRUKVINK_EXPECT_IN_CHILD([&] {
        ::setenv("TMPDIR", sandbox.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (sandbox / "first").c_str(), 1);
        ::umask(022);
        // Before `init_data_dir` the data directory is the temporary directory.
        std::string problem = expect_path(data_dir(), sandbox.path(), "before init");
        init_data_dir();
        const auto recorded = sandbox / "first" / "nl.tronkveld.drukvink";
        problem += expect_path(data_dir(), recorded, "after init");
        struct stat info {};
        // With umask 022 the new directory must have mode 0755.
        if (::stat(recorded.c_str(), &info) != 0 || (info.st_mode & 0777) != 0755) {
            problem += " directory missing or not 0777 less the umask;";
        }
        ::setenv("XDG_DATA_HOME", (sandbox / "second").c_str(), 1);
        init_data_dir();
        problem += expect_path(data_dir(), recorded, "after second init");
        problem += expect_path(settings_file_path(), recorded / "settings.json", "settings file");
        return problem;
    });
}

// Where the data directory goes when no home can be named: the temporary directory.
TEST(DataDir, WithoutAHomeTheTemporaryDirectoryIsTheUsersAloneAndNeverAnotherOnes) {
    Sandbox sandbox;
    ::chmod(sandbox.path().c_str(), 01777);  // shared, as /tmp is
    struct Case {
        const char* what;
        std::function<void()> plant;  // what is there before the program
        bool reused;                  // the usual name serves
    };
    const std::filesystem::path usual = sandbox / "tronkveld-drukvink";
    const std::vector<Case> cases = {
        {"nothing there yet", [] {}, true},
        {"this user's, left open by an earlier version",
         [&] { std::filesystem::create_directory(usual), ::chmod(usual.c_str(), 0777); }, true},
        {"another account's",
         [&] {
             std::filesystem::create_directory(usual);
             ::chmod(usual.c_str(), 0777);
             // As root the directory can be given away; otherwise another account's cannot be
             // made here, and the case is the same as the link's.
             if (::geteuid() != 0 || ::chown(usual.c_str(), 65534, 65534) != 0) {
                 std::filesystem::remove(usual);
                 std::filesystem::create_directory(sandbox / "theirs");
                 std::filesystem::create_directory_symlink(sandbox / "theirs", usual);
             }
         },
         false},
        {"a link someone planted",
         [&] {
             std::filesystem::create_directory(sandbox / "theirs");
             std::filesystem::create_directory_symlink(sandbox / "theirs", usual);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        // The sandbox is emptied between cases, and removal errors are ignored.
        for (const auto& entry : std::filesystem::directory_iterator(sandbox.path())) {
            std::filesystem::remove_all(entry.path(), ignored);
        }
        c.plant();
        DRUKVINK_EXPECT_IN_CHILD([&] {
            ::umask(022);
            const auto dir = config::claim_private_directory(usual);
            std::string problem;
            // Reused cases must get exactly the usual path; the others must get a different one
            // whose name still starts with the usual one.
            if (c.reused != (dir == usual)) problem += "chose " + dir.string() + ";";
            if (!dir.string().starts_with(usual.string())) problem += " not in the temp dir;";
            struct stat info {};
            // `lstat` does not follow links, so a planted link fails the directory check instead
            // of passing as the directory it points to.
            if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
                (info.st_mode & 0777) != 0700 || info.st_uid != ::geteuid()) {
                problem += " not a 0700 directory of this user's;";
            }
            return problem;
        });
    }
    // The directory behind the planted links stays empty: nothing was created through them.
    EXPECT_TRUE(std::filesystem::is_empty(sandbox / "theirs"));
}

TEST(DataDir, UncreatableDirectoryIsRecordedAnyway) {
    Sandbox sandbox;
    sandbox.write("blocker", "a file where a directory should be");
    DRUKVINK_EXPECT_IN_CHILD([&] {
        ::setenv("XDG_DATA_HOME", (sandbox / "blocker").c_str(), 1);
        init_data_dir();
        std::string problem =
            expect_path(data_dir(), sandbox / "blocker" / "nl.tronkveld.drukvink", "recorded");
        // Storing then fails quietly and loading answers an empty record.
        save_settings(Settings{.first_run_done = true});
        // The store into the blocked path fails without a word, and loading then answers default
        // settings.
        if (load_settings() != Settings{}) problem += " load did not answer all-unset;";
        return problem;
    });
}

TEST(DataDir, UpdateSettingsChangesOnlyWhatItIsToldAndKeepsTheRest) {
    Sandbox sandbox;
    DRUKVINK_EXPECT_IN_CHILD([&] {
        ::setenv("XDG_DATA_HOME", sandbox.path().c_str(), 1);
        init_data_dir();
        save_settings(Settings{.first_run_done = true, .install_id = "abc"});
        // Only `hide_hint_shown` changes; the two fields saved before are kept.
        update_settings([](Settings& s) { s.hide_hint_shown = true; });
        const Settings expected{
            .first_run_done = true, .hide_hint_shown = true, .install_id = "abc"};
        return load_settings() == expected ? std::string() : std::string("record differs");
    });
}

TEST(DataDir, FreshInstallationLoadsAllUnsetAndMigratesFromFirstVersion) {
    Sandbox sandbox;
    // A settings file where the first version kept it, holding only an install id.
    sandbox.write("xdg/tronkveld Drukvink/settings.json", R"({"installId": "v1-id"})");
    DRUKVINK_EXPECT_IN_CHILD([&] {
        ::setenv("XDG_DATA_HOME", (sandbox / "xdg").c_str(), 1);
        init_data_dir();
        // Before migration the new location holds nothing, so every field is unset.
        std::string problem = load_settings() == Settings{} ? "" : "not all unset before;";
        migrate_v1_settings();
        const Settings expected{.migrated_from = "1.x", .install_id = "v1-id"};
        if (load_settings() != expected) problem += " takeover missing;";
        return problem;
    });
}

}  // namespace
}  // namespace drukvink::settings

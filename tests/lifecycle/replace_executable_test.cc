/*
 * Tests replace_executable and remove_interrupted_updates on a sandboxed program. As the tests
 * show, the new bytes land beside the target and are renamed over it, so the old inode is never
 * written, the mode is kept, and a refusal leaves the directory as it was. An options argument
 * lets a test replace sync_directory to fail just the directory flush. One test runs in a child
 * process that gives up root, so a read-only directory really refuses the write.
 */
#include "lifecycle/replace_executable.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

#include "support/child.h"
#include "support/fake_tools.h"
#include "support/sandbox.h"

namespace drukvink::lifecycle {
namespace {

using test_support::Sandbox;
using test_support::slurp;

std::set<std::string> names_in(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

class ReplaceExecutable : public ::testing::Test {
protected:
    void SetUp() override {
        target = sandbox.write("app/drukvink", old_bytes);
        std::filesystem::permissions(target, std::filesystem::perms(0755));
    }

    Sandbox sandbox;
    const std::string old_bytes = "#!/bin/sh\necho old\n";
    // The explicit length keeps the embedded NUL and the bytes after it, which a plain C-string
    // constructor would drop; the test thus checks that the bytes are written by length.
    const std::string new_bytes = std::string(
        "\x7f"
        "ELF new program\0with a NUL",
        26);
    std::filesystem::path target;
};

TEST_F(ReplaceExecutable, SwapsInTheNewFileWithoutTouchingTheOld) {
    // A second name for the old file shows whether its bytes were ever written to.
    std::filesystem::create_hard_link(target, sandbox / "app/old-inode");
    // With umask 077 a newly created file would get no group or other bits, so the 0755 checked
    // below shows the mode is set explicitly rather than taken from the umask.
    const mode_t saved_umask = ::umask(077);
    const auto replaced = replace_executable(target, new_bytes);
    ::umask(saved_umask);
    ASSERT_TRUE(replaced.has_value()) << replaced.error();

    EXPECT_EQ(slurp(target), new_bytes);
    EXPECT_EQ(slurp(sandbox / "app/old-inode"), old_bytes);
    EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0755));
    // No temporary file remains beside the program after a successful swap.
    EXPECT_EQ(names_in(sandbox / "app"), (std::set<std::string>{"drukvink", "old-inode"}));
}

TEST_F(ReplaceExecutable, WhatAnInstallCutOffLeftIsRemovedAndNothingElse) {
    // What a kill in the middle of writing leaves: a hidden file named after the program.
    const auto left = sandbox.write("app/.drukvink.update-0123456789abcdef",
                                    "\x7f"
                                    "ELF half");
    // Each kept name breaks the pattern in one way. The suffix must be 16 lowercase hex digits,
    // the prefix the target's own name, and the name must start with a dot.
    const std::vector<std::string> kept = {
        ".drukvink.update-0123456789abcde",   // one digit short
        ".drukvink.update-0123456789ABCDEF",  // not ours: upper case
        ".other.update-0123456789abcdef",     // another program's
        "drukvink.update-0123456789abcdef",   // not hidden
    };
    for (const auto& name : kept) {
        sandbox.write("app/" + name, "x");
    }
    // A directory with a matching name is left in place, so only regular files are removed.
    std::filesystem::create_directory(sandbox / "app/.drukvink.update-fedcba9876543210");

    // Returns exactly the paths it removed.
    EXPECT_EQ(remove_interrupted_updates(target), std::vector<std::filesystem::path>{left});
    std::set<std::string> expected(kept.begin(), kept.end());
    expected.insert({"drukvink", ".drukvink.update-fedcba9876543210"});
    EXPECT_EQ(names_in(sandbox / "app"), expected);
    EXPECT_EQ(slurp(target), old_bytes);
}

TEST_F(ReplaceExecutable, ADirectoryThatCannotBeFlushedAfterTheRenameIsNoFailedInstall) {
    test_support::TmpSandbox log_place;  // the log lands here: no data directory is recorded
    // A disk that fails the directory's flush; everything before it is the real thing.
    const auto replaced = replace_executable(target, new_bytes, {.sync_directory = [](int) {
                                                 errno = EIO;
                                                 return -1;
                                             }});
    ASSERT_TRUE(replaced.has_value()) << replaced.error();
    EXPECT_EQ(slurp(target), new_bytes);
    const auto log = test_support::logged_messages(log_place / "drukvink.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "Nieuwe versie geplaatst, maar " + (sandbox / "app").string() +
                          " vastleggen op schijf mislukt: Input/output error");
}

// A symlink is refused rather than followed, a missing target fails while reading it, and a
// missing parent fails while opening the directory.
TEST_F(ReplaceExecutable, RefusesWhatIsNotARegularFile) {
    std::filesystem::create_directories(sandbox / "app/folder");
    std::filesystem::create_symlink(target, sandbox / "app/link");
    const struct {
        std::filesystem::path path;
        std::string error;
    } cases[] = {
        {sandbox / "app/missing",
         "kan " + (sandbox / "app/missing").string() + " niet lezen: No such file or directory"},
        {sandbox / "app/folder",
         "kan " + (sandbox / "app/folder").string() + " niet vervangen: geen gewoon bestand"},
        {sandbox / "app/link",
         "kan " + (sandbox / "app/link").string() + " niet vervangen: geen gewoon bestand"},
        {sandbox / "gone/drukvink",
         "kan " + (sandbox / "gone").string() + " niet openen: No such file or directory"},
    };
    for (const auto& [path, error] : cases) {
        SCOPED_TRACE(path);
        const auto replaced = replace_executable(path, new_bytes);
        ASSERT_FALSE(replaced.has_value());
        EXPECT_EQ(replaced.error(), error);
    }
    EXPECT_EQ(slurp(target), old_bytes);
    // The link itself is neither replaced nor removed.
    EXPECT_TRUE(std::filesystem::is_symlink(sandbox / "app/link"));
    EXPECT_EQ(names_in(sandbox / "app"), (std::set<std::string>{"drukvink", "folder", "link"}));
}

// Root writes anywhere, so the child gives up root before it tries.
std::string become_unprivileged() {
    // For a non-root caller this returns an empty string, which the child treats as no problem.
    if (::geteuid() != 0) return "";
    // Groups and group id are dropped before the user id, because after setuid the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        return "cannot drop root";
    }
    return "";
}

TEST_F(ReplaceExecutable, UnwritableDirectoryLeavesTheProgramAlone) {
    // The sandbox root is made 0755 so the unprivileged child can still reach app, whose 0555 mode
    // forbids creating the temporary file.
    std::filesystem::permissions(sandbox.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(sandbox / "app", std::filesystem::perms(0555));
    // Runs in a child because dropping root cannot be undone in the test process; an empty string
    // from the lambda means success.
    DRUKVINK_EXPECT_IN_CHILD([&]() -> std::string {
        if (auto problem = become_unprivileged(); !problem.empty()) return problem;
        const auto replaced = replace_executable(target, new_bytes);
        if (replaced) return "replaced in a read-only directory";
        // The temporary name's suffix differs each run, so only the start and end of the error are
        // checked.
        const auto expected_start = "kan " + (sandbox / "app").string() + "/.drukvink.update-";
        if (!replaced.error().starts_with(expected_start) ||
            !replaced.error().ends_with(" niet aanmaken: Permission denied")) {
            return "unexpected error: " + replaced.error();
        }
        return "";
    });
    EXPECT_EQ(slurp(target), old_bytes);
    EXPECT_EQ(names_in(sandbox / "app"), std::set<std::string>{"drukvink"});
}

}  // namespace
}  // namespace drukvink::lifecycle

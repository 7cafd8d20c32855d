/*
 * Checks where a run's spool directory is made and with what mode, and which leftover spool
 * directories a sweep removes. SpoolDirectory creates one directory per run, under XDG_RUNTIME_DIR
 * when that is a private absolute directory, else under the sandbox path.
 * remove_stale_spool_directories and service start delete directories of runs that are no longer
 * alive. They leave live runs' directories, other names, hidden, symlinked and non-directory
 * entries, and other users' directories. A forked child that holds a spool directory and is then
 * killed shows that liveness is judged per run.
 */
#include "ipp/spool.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/data_dir.h"
#include "ipp/ipp_service.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

// Names only, one level deep, in a set so comparisons ignore directory order.
std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(StaleSpool, DirectoryOfAKilledRunGoesWithItsDocumentOneInUseStays) {
    test_support::TmpSandbox sandbox;
    // The child sends its spool directory's path through the pipe, ended by a newline, so the
    // parent knows which directory a separate live process holds.
    int path_pipe[2];
    ASSERT_EQ(::pipe(path_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves only through _Exit, never by returning into the copied test. It pauses
    // until SIGKILL, so its run stays alive with its directory.
    if (child == 0) {
        // A run in the middle of a job: its directory holds the document when it is killed.
        SpoolDirectory spool;
        auto directory = spool.directory_locked();
        // On failure the child exits 1 without writing. The parent then reads EOF, and the
        // empty-path assertion fails.
        if (!directory || !write_spool_file(*directory, 1, "%PDF-1.7 document")) std::_Exit(1);
        const std::string path = directory->string() + "\n";
        if (::write(path_pipe[1], path.data(), path.size()) < 0) std::_Exit(1);
        for (;;)
            ::pause();
    }
    ::close(path_pipe[1]);
    std::string killed_run;
    char c = 0;
    while (::read(path_pipe[0], &c, 1) == 1 && c != '\n')
        killed_run += c;
    ::close(path_pipe[0]);
    ASSERT_FALSE(killed_run.empty());

    SpoolDirectory ours;
    const auto our_directory = ours.directory_locked();
    ASSERT_TRUE(our_directory.has_value());
    // Only the final names are left; the hidden names they were made under are gone.
    EXPECT_EQ(entries(sandbox.path()),
              (std::set<std::string>{std::filesystem::path(killed_run).filename().string(),
                                     our_directory->filename().string()}));

    // Both directories belong to live runs, so nothing is removed and the child's document stays.
    EXPECT_EQ(remove_stale_spool_directories(), 0u) << "both runs are alive";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(killed_run) / "job-1.pdf"));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    // Once the child is killed and reaped, its directory is the only stale one. It goes with
    // job-1.pdf inside it, and ours stays.
    EXPECT_EQ(remove_stale_spool_directories(), 1u);
    EXPECT_FALSE(std::filesystem::exists(killed_run));
    EXPECT_TRUE(std::filesystem::exists(*our_directory));
}

TEST(StaleSpool, StartingTheServiceRemovesOnlyUnheldSpoolDirectoriesOfThisUser) {
    test_support::TmpSandbox sandbox;
    // A directory holding a document and one holding only a hidden file both count as stale and
    // are removed.
    sandbox.write("tronkveld-print-Ab3dE9/job-4.pdf", "left behind");
    sandbox.write("tronkveld-print-empty1/.keep", "");
    // Names and kinds a sweep must not touch.
    sandbox.write("tronkveld-print-short/job-1.pdf", "other name");
    sandbox.write("tronkveld-print-toolong/job-1.pdf", "other name");
    sandbox.write(".tronkveld-print-hidden/job-1.pdf", "being made");
    sandbox.write("tronkveld-print-plain1", "a file");
    sandbox.write("elsewhere/job-1.pdf", "linked to");
    // Name matches, but it is a symlink. The check at the end shows the sweep neither removed the
    // link nor emptied its target.
    std::filesystem::create_directory_symlink(sandbox / "elsewhere",
                                              sandbox / "tronkveld-print-link12");
    std::set<std::string> kept = {"tronkveld-print-short",
                                  "tronkveld-print-toolong",
                                  ".tronkveld-print-hidden",
                                  "tronkveld-print-plain1",
                                  "elsewhere",
                                  "tronkveld-print-link12"};
    if (::geteuid() == 0) {
        // Another user's directory stays, even for a process that could remove it.
        sandbox.write("tronkveld-print-other1/job-1.pdf", "not ours");
        // Owned by uid and gid 65534, so it is another user's directory even though root could
        // delete it.
        ASSERT_EQ(::chown((sandbox / "tronkveld-print-other1").c_str(), 65534, 65534), 0);
        kept.insert("tronkveld-print-other1");
    }

    // Starting the service sweeps the sandbox. Only the names in kept may remain, so both stale
    // directories must be gone.
    const auto service = start_ipp_service("tronkveld", 0, {});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(entries(sandbox.path()), kept);
    EXPECT_EQ(test_support::slurp(sandbox / "elsewhere/job-1.pdf"), "linked to");
}

TEST(SpoolPlace, ThePrivateRuntimeDirectoryWhenItIsUsableElseTheTemporaryOne) {
    test_support::TmpSandbox sandbox;
    // Creates the directory, sets its exact mode and returns it as a string for XDG_RUNTIME_DIR.
    const auto make_dir = [&](const std::string& name, std::filesystem::perms mode) {
        const auto dir = sandbox / name;
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, mode);
        return dir.string();
    };
    const auto runtime = make_dir("run/user", std::filesystem::perms::owner_all);
    struct Case {
        const char* what;
        std::optional<std::string> runtime_dir;
        std::filesystem::path expected_parent;
    };
    // Only the first case spools in the runtime directory. The variable being unset, a mode-0755
    // directory, a missing path and a relative path all fall back to the sandbox.
    const std::vector<Case> cases = {
        {"a private runtime directory", runtime, runtime},
        {"none set", std::nullopt, sandbox.path()},
        {"one others may enter", make_dir("run/open", std::filesystem::perms(0755)),
         sandbox.path()},
        {"one that is not there", (sandbox / "run/gone").string(), sandbox.path()},
        {"a relative path", "run/user", sandbox.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Sets the variable, or unsets it for nullopt, for this iteration only.
        test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", c.runtime_dir);
        SpoolDirectory spool;
        const auto lock = spool.lock();
        const auto directory = spool.directory_locked();
        ASSERT_TRUE(directory.has_value()) << directory.error();
        EXPECT_EQ(directory->parent_path(), c.expected_parent);
        // Whatever the parent, the run's own directory is 0700.
        EXPECT_EQ(std::filesystem::status(*directory).permissions(),
                  std::filesystem::perms::owner_all);
    }
    if (::geteuid() == 0) {
        // Another user's directory is not this user's private one.
        ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime);
        EXPECT_EQ(config::spool_parent_dir(), sandbox.path());
    }
}

TEST(StaleSpool, ADirectoryLeftInTheTemporaryDirectoryGoesWhenSpoolingMovedToTheRuntimeOne) {
    test_support::TmpSandbox sandbox;
    sandbox.write("tronkveld-print-Ab3dE9/job-4.pdf", "left behind by an earlier version");
    sandbox.write("run/tronkveld-print-Xy7kL2/job-9.pdf", "left behind by a killed run");
    std::filesystem::permissions(sandbox / "run", std::filesystem::perms::owner_all);
    test_support::ScopedEnv runtime_dir("XDG_RUNTIME_DIR", (sandbox / "run").string());
    // The sweep looks in both places, so one stale directory under the runtime directory and one
    // under the sandbox give 2.
    EXPECT_EQ(remove_stale_spool_directories(), 2u);
    EXPECT_FALSE(std::filesystem::exists(sandbox / "tronkveld-print-Ab3dE9"));
    EXPECT_FALSE(std::filesystem::exists(sandbox / "run/tronkveld-print-Xy7kL2"));
}

}  // namespace
}  // namespace drukvink::ipp

#include "ipp/spool.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "ipp/ipp_server.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

TEST(StaleSpool, DirectoryOfAKilledRunGoesWithItsDocumentOneInUseStays) {
    test_support::TmpSandbox sandbox;
    int path_pipe[2];
    ASSERT_EQ(::pipe(path_pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A run in the middle of a job: its directory holds the document when it is killed.
        SpoolDirectory spool;
        auto directory = spool.directory_locked();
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

    EXPECT_EQ(remove_stale_spool_directories(), 0u) << "both runs are alive";
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(killed_run) / "job-1.pdf"));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_EQ(remove_stale_spool_directories(), 1u);
    EXPECT_FALSE(std::filesystem::exists(killed_run));
    EXPECT_TRUE(std::filesystem::exists(*our_directory));
}

TEST(StaleSpool, StartingTheServiceRemovesOnlyUnheldSpoolDirectoriesOfThisUser) {
    test_support::TmpSandbox sandbox;
    sandbox.write("tronkveld-print-Ab3dE9/job-4.pdf", "left behind");
    sandbox.write("tronkveld-print-empty1/.keep", "");
    // Names and kinds a sweep must not touch.
    sandbox.write("tronkveld-print-short/job-1.pdf", "other name");
    sandbox.write("tronkveld-print-toolong/job-1.pdf", "other name");
    sandbox.write(".tronkveld-print-hidden/job-1.pdf", "being made");
    sandbox.write("tronkveld-print-plain1", "a file");
    sandbox.write("elsewhere/job-1.pdf", "linked to");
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
        ASSERT_EQ(::chown((sandbox / "tronkveld-print-other1").c_str(), 65534, 65534), 0);
        kept.insert("tronkveld-print-other1");
    }

    const auto service = start_ipp_server("tronkveld", 0, {});
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(entries(sandbox.path()), kept);
    EXPECT_EQ(test_support::slurp(sandbox / "elsewhere/job-1.pdf"), "linked to");
}

}  // namespace
}  // namespace drukvink::ipp

/*
 * Tests the log: format_log_entry turns a time and a message into one line, and log_line appends
 * that line to standard error and to the file at log_file_path. The LogFile fixture holds a
 * TmpSandbox, so the file lands in a temporary directory. The tests then remove that file, open
 * the directory to every account, point TMPDIR at a plain file, or write from eight threads at
 * once, and compare standard error with the file.
 */
#include "logging/log.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace drukvink::logging {
namespace {

using namespace std::chrono;
using test_support::ScopedEnv;
using test_support::slurp;
using test_support::TmpSandbox;

// The day plus the offset is cast down to the clock's own resolution.
system_clock::time_point at(sys_days day, nanoseconds since_midnight) {
    return system_clock::time_point(
        duration_cast<system_clock::duration>(day.time_since_epoch() + since_midnight));
}

TEST(LogEntry, FormatsUtcMillisecondsCutNotRounded) {
    struct Case {
        system_clock::time_point when;
        const char* message;
        const char* expected;
    };
    // Fractions are cut to milliseconds: 09.9999 s prints .999 rather than 10.000, and
    // 23:59:59.999999999 stays on 31 December 1999. A message holding a newline is written as it
    // is, followed by one more newline. A time half a second before 1970 still prints its
    // wall-clock digits.
    const Case cases[] = {
        {at(2024y / 3 / 5, 14h + 7min + 9s + 42ms), "hallo", "2024-03-05T14:07:09.042Z hallo\n"},
        {at(2024y / 3 / 5, 14h + 7min + 9s + 999900us), "x", "2024-03-05T14:07:09.999Z x\n"},
        {at(1999y / 12 / 31, 23h + 59min + 59s + 999999999ns), "", "1999-12-31T23:59:59.999Z \n"},
        {at(1970y / 1 / 1, 0ns), "a\nb", "1970-01-01T00:00:00.000Z a\nb\n"},
        {at(1969y / 12 / 31, 23h + 59min + 59s + 500ms), "vroeg",
         "1969-12-31T23:59:59.500Z vroeg\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_log_entry(c.when, c.message), c.expected);
    }
}

class LogFile : public ::testing::Test {
protected:
    // No data directory is recorded in this process, so the log lives in the temporary one.
    TmpSandbox sandbox;
};

TEST_F(LogFile, AppendsToFileAndStandardError) {
    EXPECT_EQ(log_file_path(), sandbox / "drukvink.log");
    ::testing::internal::CaptureStderr();
    log_line("eerste");
    log_line("twee\nregels");
    const std::string err = ::testing::internal::GetCapturedStderr();

    const std::string file = slurp(log_file_path()).value_or("");
    // The file and standard error received the same bytes, timestamps included.
    EXPECT_EQ(file, err);
    EXPECT_THAT(file,
                ::testing::MatchesRegex(
                    "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z eerste\n"
                    "[0-9TZ:.-]{24} twee\nregels\n"));
}

TEST_F(LogFile, StartsANewFileWhenTheOldOneWasRemoved) {
    log_line("een");
    std::filesystem::remove(log_file_path());
    log_line("twee");
    EXPECT_THAT(slurp(log_file_path()).value_or(""), ::testing::EndsWith(" twee\n"));
    EXPECT_EQ(slurp(log_file_path()).value_or("").find("een"), std::string::npos);
}

TEST_F(LogFile, BeforeTheDataDirectoryIsKnownASharedTemporaryDirectoryGetsNoLog) {
    ::chmod(sandbox.path().c_str(), 01777);  // as /tmp is: every account may write there
    ::testing::internal::CaptureStderr();
    log_line("vroeg");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::EndsWith(" vroeg\n"));
    // The log line still reaches standard error, but no file is created in a directory every
    // account may write to.
    EXPECT_FALSE(std::filesystem::exists(sandbox / "drukvink.log"));
}

TEST_F(LogFile, UnwritableDirectoryStillReachesStandardError) {
    sandbox.write("blocker", "");
    // TMPDIR names a regular file, so no log directory can exist there, yet standard error still
    // gets the line.
    ScopedEnv unwritable("TMPDIR", (sandbox / "blocker").string());
    ::testing::internal::CaptureStderr();
    log_line("alleen op stderr");
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::EndsWith(" alleen op stderr\n"));
}

TEST_F(LogFile, ConcurrentEntriesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const std::string payload(300, 'x');
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; ++i) {
                    log_line(std::to_string(t) + ":" + payload);
                }
            });
        }
    }
    (void)::testing::internal::GetCapturedStderr();
    // The jthreads are joined when the block above ends, so the file is complete here. Every line
    // must be one whole entry, and there must be exactly 8 × 200 = 1600 of them, so none was
    // split, merged or lost.
    std::istringstream file(slurp(log_file_path()).value_or(""));
    int count = 0;
    for (std::string line; std::getline(file, line); ++count) {
        ASSERT_THAT(line, ::testing::MatchesRegex("[0-9TZ:.-]{24} [0-7]:x{300}"));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace drukvink::logging

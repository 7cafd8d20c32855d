/*
 * Tests the crash hook, with each crash happening in a child process that EXPECT_EXIT forks. Each
 * child arms the hook, optionally with a telemetry context, then crashes through an uncaught
 * exception, fatal, a memory fault, a stack overflow or a raised signal. The parent checks how the
 * child ended and what it printed. It also checks that the log in the TmpSandbox holds one "Crash:
 * " line and the queue file one app.panic event shaped like panic_record. crash_text's formatting
 * is tested on its own.
 */
#include "telemetry/crash.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <limits>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/sandbox.h"
#include "telemetry/context.h"
#include "telemetry/queue_helpers.h"
#include "util/thread_start.h"
#include "util/timestamp.h"
#include "util/utf8.h"

namespace drukvink::telemetry {
namespace {

using telemetry::test::file_lines;
using telemetry::test::test_context;
using telemetry::test::with_markers;
using test_support::logged_messages;
using test_support::Sandbox;
using test_support::TmpSandbox;
using ::testing::ElementsAre;

// Killed by the signal. A sanitizer build reports faults itself and exits with an error.
std::function<bool(int)> ended_by(int signal) {
    // The returned predicate judges the child's wait status for EXPECT_EXIT.
    return [signal](int status) {
        if (WIFSIGNALED(status)) {
            return WTERMSIG(status) == signal;
        }
#if defined(__SANITIZE_ADDRESS__)
        // Under AddressSanitizer, any non-zero exit is accepted in place of the signal.
        return WIFEXITED(status) && WEXITSTATUS(status) != 0;
#else
        return false;
#endif
    };
}

// The queue line the crash hook writes, with this crash text, its id and time as markers.
std::string panic_record(std::string_view text) {
    // Encoding the text through nlohmann::json gives a quoted string with quotes and newlines
    // escaped as in the queue line. ID and AT match the markers with_markers puts in the compared
    // line.
    return fmt::format(
        R"({{"id":"ID","installId":"0f8fad5b-d9cb-469f-a165-70867728950e","type":"error","appVersion":"1.4.0","os":"linux","osVersion":"12.0.0","arch":"{}","code":"app.panic","message":{},"occurredAt":"AT"}})",
        telemetry::kEventArch, nlohmann::json(text).dump());
}

// noinline and a volatile 4096-byte frame give every call its own stack frame. The addition after
// the call keeps the recursion from becoming a loop, so the stack runs out long before the depth
// limit.
[[gnu::noinline]] long overflow_stack(long depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    if (depth == std::numeric_limits<long>::max()) {
        return 0;
    }
    return overflow_stack(depth + 1) + frame[0];
}

class CrashHook : public ::testing::Test {
protected:
    // Log and queue live in the temporary directory: no data directory is recorded.
    TmpSandbox sandbox;
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";
    // The time is taken when the fixture is built, before the child runs, and is the lower bound
    // for occurredAt. Both bounds compare the formatted strings as text.
    std::string before = format_utc_millis(std::chrono::system_clock::now());

    // In the child: what start-up does before anything can crash.
    static void arm(bool with_context = true) {
        if (with_context) {
            // test_context supplies the installId, version and platform fields that panic_record
            // expects.
            telemetry::set_telemetry_context(test_context());
        }
        install_crash_hook();
    }

    [[nodiscard]] std::vector<std::string> log() const {
        return logged_messages(sandbox / "drukvink.log");
    }

    // The crash was logged once with this text and queued once, at a time within the test.
    void expect_reported(const std::string& text) const {
        EXPECT_THAT(log(), ElementsAre("Crash: " + text));
        const auto lines = file_lines(queue);
        ASSERT_EQ(lines.size(), 1u) << "exactly one app.panic event";
        EXPECT_EQ(with_markers(lines[0]), panic_record(text));
        const std::string at = nlohmann::json::parse(lines[0])["occurredAt"];
        EXPECT_LE(before, at);
        EXPECT_GE(format_utc_millis(std::chrono::system_clock::now()), at);
    }
};

TEST(CrashText, IsTheLocationAndTheMessageOnTheNextLine) {
    EXPECT_EQ(crash_text("src/app/run.cc", 12, 5, "kapot"),
              "panicked at src/app/run.cc:12:5:\nkapot");
    // An empty message keeps the colon and newline; no message drops both.
    EXPECT_EQ(crash_text("a.cc", 1, 2, ""), "panicked at a.cc:1:2:\n");
    EXPECT_EQ(crash_text("a.cc", 1, 2, std::nullopt), "panicked at a.cc:1:2");
}

TEST_F(CrashHook, UncaughtExceptionInAThreadIsReportedThenThePreviousHandlerAborts) {
    // The expected stderr is the standard library's terminate message, showing the earlier
    // terminate handler still runs after the hook reports.
    EXPECT_EXIT(
        {
            arm();
            std::thread([] { throw std::runtime_error("kapot: 42"); }).join();
        },
        ended_by(SIGABRT), "terminate called after throwing an instance of 'std::runtime_error'");
    // A thrown exception has no known location, so the text names <unknown>:0:0 and what() becomes
    // the message.
    expect_reported("panicked at <unknown>:0:0:\nkapot: 42");
}

TEST_F(CrashHook, ExceptionThatIsNotTextHasNoMessage) {
    EXPECT_EXIT(
        {
            arm();
            std::thread([] { throw 42; }).join();
        },
        ended_by(SIGABRT), "terminate called after throwing an instance of 'int'");
    expect_reported("panicked at <unknown>:0:0");
}

TEST_F(CrashHook, FatalInAThreadNamesItsCallerAndCutsOnlyTheQueuedMessage) {
    // 1500 'x' characters make the text longer than the 1000 kept in the queue.
    const std::string message = "Drukvink kon niet starten: " + std::string(1500, 'x');
    // The location is taken here and handed to fatal, so the expected text can name this line and
    // column.
    const auto where = std::source_location::current();
    EXPECT_EXIT(
        {
            arm();
            std::thread([&] { fatal(message, where); }).join();
        },
        ended_by(SIGABRT), "Crash: panicked at ");
    const std::string text = fmt::format("panicked at {}:{}:{}:\n{}", where.file_name(),
                                         where.line(), where.column(), message);
    EXPECT_THAT(log(), ElementsAre("Crash: " + text)) << "logged in full";
    const auto queued = file_lines(queue);
    ASSERT_EQ(queued.size(), 1u);
    // The queue keeps only utf8::prefix(text, 1000), while the log above keeps the whole text.
    EXPECT_EQ(with_markers(queued[0]), panic_record(std::string(utf8::prefix(text, 1000))));
}

TEST_F(CrashHook, SegmentationFaultIsReportedWithItsAddress) {
    // The child writes the faulting address to this file because the parent cannot learn where
    // mmap placed the page. "?" stands in if the file is missing.
    const auto address_file = sandbox / "address";
    // The store goes two ints into an inaccessible page, so the reported address is the page plus
    // 8.
    EXPECT_EXIT(
        {
            arm();
            void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            Sandbox::write_file(address_file,
                                fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(page) + 8));
            *(static_cast<volatile int*>(page) + 2) = 1;
        },
        ended_by(SIGSEGV), "Crash: panicked at");
    expect_reported("panicked at <unknown>:0:0:\nsignal SIGSEGV (Segmentation fault) at address " +
                    test_support::slurp(address_file).value_or("?"));
}

TEST_F(CrashHook, StackOverflowOnTheMainThreadIsReported) {
    EXPECT_EXIT(
        {
            arm();
            (void)overflow_stack(0);
        },
        ended_by(SIGSEGV), "Crash: panicked at");
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    // The overflow address cannot be known in advance, so only the start of the line is checked.
    EXPECT_THAT(lines[0], ::testing::StartsWith(
                              "Crash: panicked at <unknown>:0:0:\nsignal SIGSEGV (Segmentation "
                              "fault) at address 0x"));
    EXPECT_EQ(file_lines(queue).size(), 1u);
}

TEST_F(CrashHook, StackOverflowOnAThreadOfTheProgramsIsReported) {
    EXPECT_EXIT(
        {
            arm();
            std::thread([] {
                // The thread registers through start_thread_as before recursing, as the test name
                // says the program's own threads do.
                start_thread_as("deep");
                (void)overflow_stack(0);
            }).join();
        },
        ended_by(SIGSEGV), "Crash: panicked at");
    const auto lines = log();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("Crash: panicked at <unknown>:0:0:\nsignal SIGSEGV"));
    EXPECT_EQ(file_lines(queue).size(), 1u);
}

// text is the name and description the report is expected to give for number.
struct SentSignal {
    int number;
    const char* text;
};

class CrashHookSignal : public CrashHook, public ::testing::WithParamInterface<SentSignal> {};

TEST_P(CrashHookSignal, SentSignalIsReportedAndEndsTheProcess) {
    const SentSignal s = GetParam();
    EXPECT_EXIT(
        {
            arm();
            if (s.number == SIGABRT) {
                // SIGABRT goes through std::abort, the way real aborts arrive.
                std::abort();
            }
            (void)::raise(s.number);
        },
        ended_by(s.number), "Crash: panicked at");
    expect_reported(std::string("panicked at <unknown>:0:0:\nsignal ") + s.text);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashHookSignal,
                         ::testing::Values(SentSignal{SIGABRT, "SIGABRT (Aborted)"},
                                           SentSignal{SIGBUS, "SIGBUS (Bus error)"},
                                           SentSignal{SIGFPE, "SIGFPE (Floating point exception)"},
                                           SentSignal{SIGILL, "SIGILL (Illegal instruction)"}),
                         [](const auto& info) {
                             // sigabbrev_np gives names such as "ABRT" and "BUS" for the test
                             // instances.
                             return std::string(sigabbrev_np(info.param.number));
                         });

// Only write and _exit are used, as a signal handler allows. Exit code 7 and the text let the test
// see it ran.
void previous_bus_handler(int) {
    constexpr std::string_view kText = "vorige handler\n";
    (void)::write(STDERR_FILENO, kText.data(), kText.size());
    ::_exit(7);
}

// The handler installed before the hook must still run, exiting with 7, after the hook has written
// its report.
TEST_F(CrashHook, HandsTheSignalToTheHandlerInstalledBeforeIt) {
    EXPECT_EXIT(
        {
            (void)::signal(SIGBUS, previous_bus_handler);
            arm();
            (void)::raise(SIGBUS);
        },
        ::testing::ExitedWithCode(7), "vorige handler");
    expect_reported("panicked at <unknown>:0:0:\nsignal SIGBUS (Bus error)");
}

TEST_F(CrashHook, WithoutAContextTheCrashIsOnlyLogged) {
    EXPECT_EXIT(
        {
            arm(/*with_context=*/false);
            std::abort();
        },
        ended_by(SIGABRT), "Crash: panicked at");
    EXPECT_EXIT(
        {
            arm(/*with_context=*/false);
            std::thread([] { throw std::runtime_error("zonder context"); }).join();
        },
        ended_by(SIGABRT), "Crash: panicked at");
    // Without a context both crashes are logged in order, but no queue file is ever created.
    EXPECT_THAT(log(), ElementsAre("Crash: panicked at <unknown>:0:0:\nsignal SIGABRT (Aborted)",
                                   "Crash: panicked at <unknown>:0:0:\nzonder context"));
    EXPECT_FALSE(std::filesystem::exists(queue));
}

TEST(Fatal, WithoutTheHookStillSaysWhyAndAborts) {
    // Without install_crash_hook, fatal still prints the text with this file's location to
    // standard error and aborts.
    EXPECT_EXIT(fatal("zonder haak"), ended_by(SIGABRT),
                "panicked at .*crash_test.cc:[0-9]+:[0-9]+:\nzonder haak");
}

}  // namespace
}  // namespace drukvink::telemetry

/*
 * Checks run_tool, which starts a program by name with an argument vector and yields either its
 * standard output or an error text. It also checks trim_white_space. Most cases go through run_sh,
 * which hands a script to sh -c, so one helper can produce any mix of output, standard error, exit
 * status and signal. The tests pin down several things: the success text as trimmed, sanitized
 * UTF-8; the failure text as the trimmed standard error cut to its last 700 characters, or else an
 * exit or signal description; the start-up errors; verbatim arguments; reading both pipes
 * together; and what the child does not inherit.
 */
#include "util/run_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/result_text.h"
#include "support/sandbox.h"
#include "util/file_io.h"

namespace drukvink {
namespace {

using test_support::result_text;
using test_support::Sandbox;
using test_support::ScopedEnv;

// Marks where an error text was cut; the expected strings put it in front of the kept tail.
constexpr char kEllipsis[] = "\u2026";

// sh itself is the program run_tool starts, which is why the exit and signal texts below begin
// with "sh".
Result<std::string> run_sh(const std::string& script) {
    return run_tool("sh", {"-c", script});
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// result_text puts "ok: " before a success; the Unicode case gives its white space as octal UTF-8
// bytes, and standard error is dropped whenever the exit succeeds.
TEST(RunTool, ReturnsStandardOutputAsTrimmedUtf8) {
    struct Case {
        const char* what;
        std::string script;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"ASCII white space at both ends", R"(printf '  \n hallo wereld \t\n')", "hallo wereld"},
        {"Unicode white space at both ends", R"(printf '\342\200\203x y\302\240\343\200\200')",
         "x y"},
        {"inner line breaks stay", R"(printf 'a\nb\n')", "a\nb"},
        {"ill-formed bytes become U+FFFD", R"(printf 'a\377b\300')", "a\uFFFDb\uFFFD"},
        {"standard error is ignored on success", "echo waarschuwing >&2; echo klaar", "klaar"},
        {"nothing at all", "true", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(result_text(run_sh(c.script)), "ok: " + c.output);
    }
}

// Standard output never shows up in the error: the first case echoes a word and still expects only
// the exit status text.
TEST(RunTool, TurnsAFailedExitIntoItsErrorText) {
    const std::string a300 = std::string(300, 'a');
    const std::string b700 = std::string(700, 'b');
    struct Case {
        const char* what;
        std::string script;
        std::string error;
    };
    // These cases fix the cut at 700 characters. 300 a plus 700 b keep the 700 b behind an
    // ellipsis, 701 characters lose exactly one, and 800 two-byte é keep 700 é, not 350.
    const std::vector<Case> cases = {
        {"exit 1 with nothing on standard error", "echo uitvoer; exit 1", "sh exit exit status: 1"},
        {"only white space on standard error", R"(printf ' \n\t' >&2; exit 3)",
         "sh exit exit status: 3"},
        {"killed by a signal", "kill -9 $$", "sh exit signal: 9"},
        {"standard error is trimmed", R"(printf '  lpadmin: Forbidden\n' >&2; exit 1)",
         "lpadmin: Forbidden"},
        {"a signal with standard error shows the text", "echo au >&2; kill -TERM $$", "au"},
        {"exactly 700 characters stay whole", "printf '%s' " + b700 + " >&2; exit 1", b700},
        {"1000 characters keep the last 700", "printf '%s' " + a300 + b700 + " >&2; exit 1",
         kEllipsis + b700},
        {"701 characters drop the first", "printf 'a%s' " + b700 + " >&2; exit 1",
         kEllipsis + b700},
        {"characters are counted, not bytes",
         "printf '%s' " + repeat("\u00e9", 800) + " >&2; exit 1",
         kEllipsis + repeat("\u00e9", 700)},
        {"ill-formed standard error becomes U+FFFD", R"(printf 'fout \377' >&2; exit 1)",
         "fout \uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(result_text(run_sh(c.script)), "error: " + c.error);
    }
}

// PATH is narrowed to a sandbox directory holding a single script that the test expects to be
// refused as not executable. So lpadmin is not found at all, while the other program is found but
// refused. Both errors name the program, not the shell.
TEST(RunTool, NamesTheProgramWhenItCannotStart) {
    Sandbox sandbox;
    sandbox.write("bin/niet-uitvoerbaar", "#!/bin/sh\n");
    ScopedEnv path("PATH", (sandbox / "bin").string());
    EXPECT_EQ(result_text(run_tool("lpadmin", {"-x", "q"})),
              "error: lpadmin: No such file or directory");
    EXPECT_EQ(result_text(run_tool("niet-uitvoerbaar", {})),
              "error: niet-uitvoerbaar: Permission denied");
}

// Each argument reaches printf as one word: spaces, $HOME, a glob, an empty string and quote
// characters come back unchanged where a shell would expand or split them. HOME is set so that any
// expansion would show.
TEST(RunTool, PassesArgumentsVerbatimWithoutAShell) {
    ScopedEnv home("HOME", "/thuis");
    EXPECT_EQ(result_text(run_tool("printf", {"%s|", "a b", "$HOME", "*", "", "'\"; echo x"})),
              "ok: a b|$HOME|*||'\"; echo x|");
}

// The script fills standard error with a megabyte before writing any output. A reader that drained
// the streams one after the other would leave the child blocked on a full standard-error pipe.
TEST(RunTool, ReadsBothStreamsTogetherSoAChattyToolCannotStall) {
    // Far more than a pipe holds on each stream, standard error first.
    const auto output = run_sh(
        "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o");
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(*output, std::string(1000000, 'o'));
}

TEST(RunTool, StartsTheToolWithAQuietInheritance) {
    // A descriptor without close-on-exec, an ignored SIGPIPE and a blocked SIGTERM in this
    // process must all stay behind.
    UniqueFd stray(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(stray.valid());
    // SIGPIPE is ignored and SIGTERM blocked only around the two runs; both settings are put back
    // before the first expectation, so a failing ASSERT cannot leave them changed.
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &saved);
    sigset_t block;
    sigset_t saved_mask;
    ::sigemptyset(&block);
    ::sigaddset(&block, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &block, &saved_mask);
    ScopedEnv probe("DRUKVINK_PROBE", "doorgegeven");

    // The shell prints what its standard input points to, whether the stray descriptor number is
    // open in it, and the probe variable. The expected text requires /dev/null, a closed
    // descriptor and the variable passed through.
    const auto shell = run_sh(
        "readlink /proc/$$/fd/0; "
        "[ -e /proc/$$/fd/" +
        std::to_string(stray.get()) +
        " ] && echo lek || echo dicht; "
        "printf %s \"$DRUKVINK_PROBE\"");
    // The shell would reset its signal mask itself, so the signals are read by a plain tool.
    const auto signals =
        run_tool("sed", {"-n", "s/^SigBlk:\\t//p; s/^SigIgn:\\t//p", "/proc/self/status"});

    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ::sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(result_text(shell), "ok: /dev/null\ndicht\ndoorgegeven");
    ASSERT_TRUE(signals) << signals.error();
    std::istringstream lines(*signals);
    std::string blocked, ignored;
    // sed prints in file order, and in /proc status the SigBlk line comes before SigIgn.
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    // The status masks are hexadecimal with signal n at bit n-1, so SIGTERM (15) is 0x4000 and
    // SIGPIPE (13) is 0x1000; both must be clear in the child.
    const auto bit = [](int signal) { return 1ULL << (signal - 1); };
    EXPECT_EQ(std::stoull(blocked, nullptr, 16) & bit(SIGTERM), 0U) << blocked;
    EXPECT_EQ(std::stoull(ignored, nullptr, 16) & bit(SIGPIPE), 0U) << ignored;
}

// Only leading and trailing white-space code points go, including NEL, no-break and ideographic
// spaces; zero width space and inner spaces stay.
TEST(TrimWhiteSpace, TakesOffUnicodeWhiteSpaceOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"\u0085\u00a0x\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "x"},
        {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
        {" \u00e9 \u00e9 ", "\u00e9 \u00e9"},
        {"\u4e2d", "\u4e2d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
    }
}

}  // namespace
}  // namespace drukvink

/*
 * Tests PrintQueue's registration, removal and queue clearing with lpstat and lpadmin replaced by
 * shell scripts that FakeTools places alone on the search path, while CUPS_SERVER names a socket
 * with nothing behind it. Each test gives the scripts a body, runs the queue, and checks three
 * things: the tool calls the scripts recorded (arguments joined by '|'), the messages in
 * drukvink.log, and the events and dialogs the RecordingReporter caught. Table-driven tests call
 * start_over between cases so that each case sees only its own calls, log lines and reports. One
 * test drives a QueueKeeper through its pause callback to follow a failure that lasts.
 */
#include "registration/print_queue.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "registration/queue_keeper.h"
#include "registration/recording_reporter.h"
#include "support/fake_tools.h"
#include "support/sandbox.h"
#include "util/file_io.h"

namespace drukvink::registration {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTools;
using test_support::logged_messages;
using test_support::ScopedEnv;
using test_support::TmpSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The exact lpadmin call that adds the default queue: its name, a device URI built from port 6310,
// the everywhere model, the description, the location and the abort-job error policy. Cases that
// name a user expect this call with "|-u|allow:anna" appended.
constexpr char kAddCall[] =
    "lpadmin|-p|tronkveld|-E|-v|ipp://127.0.0.1:6310/ipp/print|-m|everywhere"
    "|-D|tronkveld - online printopdracht aanmaken|-L|Lokale virtuele printer"
    "|-o|printer-error-policy=abort-job";

// Members are built in declaration order, so the sandbox exists before FakeTools makes its bin
// directory, and tools exists before PATH is set to tools.dir().
class PrintQueueTest : public ::testing::Test {
protected:
    // The queue's log as a list of messages, read back from drukvink.log in the sandbox.
    std::vector<std::string> log() const { return logged_messages(sandbox / "drukvink.log"); }

    // Forgets the log, the tool calls and the reporter, for the next case of a table.
    void start_over() {
        std::filesystem::remove(sandbox / "drukvink.log");
        tools.forget_calls();
        // A fresh recorder, so each case's events and dialogs start empty.
        recorder = std::make_unique<RecordingReporter>();
    }

    // Builds a new PrintQueue on each call, by default with fast_config, giving it the current
    // recorder's reporter.
    PrintQueue queue(QueueConfig settings = fast_config()) {
        return PrintQueue(std::move(settings), recorder->reporter());
    }

    // Short delays keep the retry tests fast: three failing attempts take about 2 × 50 ms instead
    // of the production 2 × 1500 ms.
    static QueueConfig fast_config() {
        return QueueConfig{
            .name = "tronkveld", .ipp_port = 6310, .retry_delay = 50ms, .cancel_limit = 500ms};
    }

    // Nothing records a data directory in this process, so the log lands in $TMPDIR.
    TmpSandbox sandbox;
    // The fake tools are scripts in sandbox/bin; each one records its call for tools.calls().
    FakeTools tools{sandbox / "bin"};
    // PATH holds only the fake tools' directory, so a tool that is never added, or is removed,
    // cannot be found at all; the "lpadmin is missing" cases rely on this.
    ScopedEnv path{"PATH", tools.dir().string()};
    // No scheduler answers here: what the queue asks the library fails, and the machine's own
    // scheduler is never touched.
    ScopedEnv no_scheduler{"CUPS_SERVER", (sandbox / "no-cupsd.sock").string()};
    // Held by pointer so that start_over can replace it between cases.
    std::unique_ptr<RecordingReporter> recorder = std::make_unique<RecordingReporter>();
};

// lpstat's answer decides what registration does: a device line with the right URI leaves the
// queue alone, an error leads to an add, and a wrong port leads to lpadmin -x followed by an add.
TEST_F(PrintQueueTest, RegistersOnlyWhatIsMissing) {
    struct Case {
        const char* what;
        QueueConfig settings;
        std::string lpstat;
        std::vector<std::string> calls;
    };
    // A different name and port, to show that every argument of the add call comes from the
    // settings.
    auto other = fast_config();
    other.name = "testrij";
    other.ipp_port = 9631;
    // With a user set, a new queue gets an allow list, and a queue already in place gets only a -u
    // call.
    auto anna = fast_config();
    anna.user = "anna";
    const std::vector<Case> cases = {
        {"queue already in place",
         fast_config(),
         "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'",
         {"lpstat|-v|tronkveld"}},
        {"no queue yet",
         fast_config(),
         "echo 'lpstat: Invalid destination name in list \"tronkveld\".' >&2; exit 1",
         {"lpstat|-v|tronkveld", kAddCall}},
        {"queue pointing at another port",
         fast_config(),
         "echo 'device for tronkveld: ipp://127.0.0.1:6311/ipp/print'",
         {"lpstat|-v|tronkveld", "lpadmin|-x|tronkveld", kAddCall}},
        {"names and port come from the settings",
         other,
         "exit 1",
         {"lpstat|-v|testrij",
          "lpadmin|-p|testrij|-E|-v|ipp://127.0.0.1:9631/ipp/print"
          "|-m|everywhere|-D|testrij - online printopdracht aanmaken"
          "|-L|Lokale virtuele printer|-o|printer-error-policy=abort-job"}},
        {"a new queue only for the user",
         anna,
         "exit 1",
         {"lpstat|-v|tronkveld", std::string(kAddCall) + "|-u|allow:anna"}},
        // No scheduler answers here, so the queue's list cannot be read and is set again.
        {"a queue in place, given the user's allow list",
         anna,
         "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'",
         {"lpstat|-v|tronkveld", "lpadmin|-p|tronkveld|-u|allow:anna"}},
    };
    // lpadmin always succeeds here, so lpstat's answer alone decides which calls are made.
    tools.add("lpadmin", "exit 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        tools.add("lpstat", c.lpstat);
        // Run as a manual registration; since every case succeeds, the test expects no dialog and
        // no event anyway.
        queue(c.settings).run_registration(true);
        EXPECT_EQ(tools.calls(), c.calls);
        EXPECT_THAT(log(), ElementsAre("Printer registreren...",
                                       "Printer \"" + c.settings.name + "\" geregistreerd"));
        EXPECT_THAT(recorder->events(), IsEmpty());
        EXPECT_THAT(recorder->dialogs(), IsEmpty());
    }
}

TEST_F(PrintQueueTest, GivesUpAfterThreeAttemptsAndTellsTheUserOnlyWhenAsked) {
    tools.add("lpstat", "exit 1");
    // The print system's tools speak the user's language; the refusal is known all the same.
    const ScopedEnv german{"LANG", "de_DE.UTF-8"};
    // The script answers in English only when it runs with LC_ALL=C and no LANG. The expected
    // "Forbidden" therefore shows that the queue runs lpadmin in the C locale, even though the
    // test sets LANG to German.
    tools.add("lpadmin",
              "if [ \"$LC_ALL\" = C ] && [ -z \"$LANG\" ]; then echo 'lpadmin: Forbidden' >&2; "
              "else echo 'lpadmin: Verboten' >&2; fi; exit 1");
    // Refused for lack of rights, the temporary queue is tried too; no scheduler makes one here
    // (the library words a missing socket as "Host is down").
    const std::string error =
        fmt::format("lpadmin: Forbidden; tijdelijke printer: {}: Host is down",
                    (sandbox / "no-cupsd.sock").string());
    for (const bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "at startup");
        start_over();
        const auto started = std::chrono::steady_clock::now();
        const auto outcome = queue().run_registration(manual);
        // Three attempts have two waits between them, so the run takes at least 2 × 50 ms = 100
        // ms.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * fast_config().retry_delay);
        EXPECT_EQ(outcome, Result<QueueKind>(failure(error)));

        // Every attempt asks lpstat again before adding.
        EXPECT_EQ(tools.calls(),
                  (std::vector<std::string>{"lpstat|-v|tronkveld", kAddCall, "lpstat|-v|tronkveld",
                                            kAddCall, "lpstat|-v|tronkveld", kAddCall}));
        // Attempts 1 and 2 are logged with "opnieuw" and the third with the final failure. The
        // event, the log and the dialog all carry the same combined error text.
        EXPECT_THAT(log(),
                    ElementsAre("Printer registreren...",
                                "Printerregistratie poging 1 mislukt: " + error + " - opnieuw...",
                                "Printerregistratie poging 2 mislukt: " + error + " - opnieuw...",
                                "Printerregistratie mislukt: " + error));
        const auto events = recorder->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].code, "printer.register");
        EXPECT_EQ(events[0].message, error);
        // The event's meta records the number of attempts and whether the user asked for the
        // registration.
        EXPECT_EQ(events[0].meta.dump(),
                  manual ? R"({"attempts":3,"manual":true})" : R"({"attempts":3,"manual":false})");
        const auto dialogs = recorder->dialogs();
        // Only a manual registration shows a dialog. Because the error is a rights refusal, the
        // dialog adds advice about the lpadmin group.
        if (manual) {
            ASSERT_EQ(dialogs.size(), 1U);
            EXPECT_EQ(dialogs[0].title, "tronkveld - Registratiefout");
            // The account lacks the right: the user is told who can give it.
            EXPECT_EQ(dialogs[0].body,
                      "Kon de printer niet registreren: " + error +
                          ". Je account mag geen printers toevoegen. Vraag een beheerder om je "
                          "account toe te voegen aan de groep lpadmin en start Drukvink daarna "
                          "opnieuw.");
        } else {
            EXPECT_THAT(dialogs, IsEmpty());
        }
    }
}

// When the queue is in place but the -u call is refused, the failure is logged between the start
// and success lines, the queue still counts as Permanent, and no event is reported.
TEST_F(PrintQueueTest, AnAllowListThatCannotBeSetIsLoggedAndTheQueueServesAsItIs) {
    auto anna = fast_config();
    anna.user = "anna";
    tools.add("lpstat", "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'");
    tools.add("lpadmin", "echo 'lpadmin: Forbidden' >&2; exit 1");
    const auto registered = queue(anna).run_registration(false);
    ASSERT_TRUE(registered.has_value()) << registered.error();
    EXPECT_EQ(*registered, QueueKind::Permanent);
    EXPECT_THAT(log(), ElementsAre("Printer registreren...",
                                   "Printer \"tronkveld\" alleen voor anna instellen mislukt: "
                                   "lpadmin: Forbidden",
                                   "Printer \"tronkveld\" geregistreerd"));
    EXPECT_THAT(recorder->events(), IsEmpty());
}

// With op_policy set, a policy call follows the add, or comes alone when the queue already exists.
// If it fails, the failure is only logged and the result stays Permanent.
TEST_F(PrintQueueTest, APermanentQueueIsGivenThePolicyThatChecksWhoPrints) {
    auto checked = fast_config();
    checked.op_policy = std::string(kAuthenticatedPolicy);
    const std::string policy_call = "lpadmin|-p|tronkveld|-o|printer-op-policy=authenticated";
    struct Case {
        const char* what;
        const char* lpstat;
        const char* lpadmin;
        std::vector<std::string> calls;
        std::vector<std::string> log;
    };
    const std::vector<Case> cases = {
        {"added anew",
         "exit 1",
         "exit 0",
         {"lpstat|-v|tronkveld", kAddCall, policy_call},
         {"Printer registreren...", "Printer \"tronkveld\" geregistreerd"}},
        // One already there whose policy cannot be read (no scheduler answers here) gets it too.
        {"there already",
         "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'",
         "exit 0",
         {"lpstat|-v|tronkveld", policy_call},
         {"Printer registreren...", "Printer \"tronkveld\" geregistreerd"}},
        // A scheduler without the policy keeps the queue; the allow list still holds.
        {"a scheduler without the policy",
         "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'",
         "echo 'lpadmin: Unknown policy' >&2; exit 1",
         {"lpstat|-v|tronkveld", policy_call},
         {"Printer registreren...",
          "Printer \"tronkveld\" beleid authenticated geven mislukt: lpadmin: Unknown policy",
          "Printer \"tronkveld\" geregistreerd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        tools.add("lpstat", c.lpstat);
        tools.add("lpadmin", c.lpadmin);
        const auto registered = queue(checked).run_registration(false);
        EXPECT_EQ(registered, Result<QueueKind>(QueueKind::Permanent));
        EXPECT_EQ(tools.calls(), c.calls);
        EXPECT_EQ(log(), c.log);
        EXPECT_THAT(recorder->events(), IsEmpty());
    }
}

// With 1 ms delays, the first register_now fails three times and reports one event. keep then
// calls the pause callback until it returns false, which happens at the fourth pause.
TEST_F(PrintQueueTest, AFailureThatGoesOnIsToldOnceAndItsEndLogged) {
    tools.add("lpstat", "exit 1");
    tools.add("lpadmin", "echo 'lpadmin: Server busy' >&2; exit 1");
    QueueKeeper keeper(queue(), {.retry = 1ms, .retry_limit = 1ms, .check = 1ms},
                       [](const Result<QueueKind>&) {});
    (void)keeper.register_now(false);
    int pauses = 0;
    keeper.keep([&](std::chrono::milliseconds) {
        ++pauses;
        // From the third pause on, lpstat shows the queue in place, so the next check succeeds and
        // logs "geregistreerd".
        if (pauses == 3) {
            // The print system is usable again and has the queue.
            tools.add("lpstat", "echo 'device for tronkveld: ipp://127.0.0.1:6310/ipp/print'");
        }
        return pauses < 4;
    });
    EXPECT_EQ(pauses, 4);
    // The log holds a single failure run, and only one event exists. The test thereby expects that
    // checks during the pauses, while the failure lasts, add neither log lines nor events.
    EXPECT_THAT(log(), ElementsAre("Printer registreren...",
                                   "Printerregistratie poging 1 mislukt: lpadmin: Server busy - "
                                   "opnieuw...",
                                   "Printerregistratie poging 2 mislukt: lpadmin: Server busy - "
                                   "opnieuw...",
                                   "Printerregistratie mislukt: lpadmin: Server busy",
                                   "Printer \"tronkveld\" geregistreerd"));
    EXPECT_EQ(recorder->events().size(), 1U);

    // The user's own request is answered in full, also while a failure goes on.
    tools.add("lpstat", "exit 1");
    (void)keeper.register_now(false);
    (void)keeper.register_now(true);
    // After lpstat fails again, each explicit register_now adds its own event, giving three in
    // all, and only the manual one adds a dialog.
    EXPECT_EQ(recorder->events().size(), 3U);
    EXPECT_EQ(recorder->dialogs().size(), 1U);
}

TEST_F(PrintQueueTest, ReportsTheToolsOwnErrorText) {
    // The last 700 characters of the script's standard error, which the report is expected to keep
    // after an ellipsis.
    const std::string tail(700, 'b');
    struct Case {
        const char* what;
        const char* lpadmin;  // nullptr: no lpadmin on the search path
        std::string error;
    };
    // The error text comes from the tool itself: a silent failure gives its exit status, long
    // output keeps only its tail, and a missing program gives the system's reason.
    const std::vector<Case> cases = {
        {"exit 1 and a silent standard error", "exit 1", "lpadmin exit exit status: 1"},
        {"1000 characters on standard error",
         "printf '%0300d' 0 >&2; printf '%0700d' 0 | tr 0 b >&2; exit 1", "\u2026" + tail},
        {"lpadmin is missing", nullptr, "lpadmin: No such file or directory"},
    };
    tools.add("lpstat", "exit 1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        if (c.lpadmin != nullptr) {
            tools.add("lpadmin", c.lpadmin);
        } else {
            tools.remove("lpadmin");
        }
        queue().run_registration(false);
        const auto messages = log();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "Printerregistratie mislukt: " + c.error);
        ASSERT_EQ(recorder->events().size(), 1U);
        EXPECT_EQ(recorder->events()[0].message, c.error);
    }
}

TEST_F(PrintQueueTest, ASecondAttemptThatSucceedsEndsTheRegistration) {
    tools.add("lpstat", "exit 1");
    // The first call creates the busy-once file and fails; the second call finds the file and
    // succeeds, so registration ends after one retry.
    tools.add("lpadmin", "[ -e '" + (sandbox / "busy-once").string() + "' ] && exit 0; : > '" +
                             (sandbox / "busy-once").string() +
                             "'; echo 'lpadmin: Server busy' >&2; exit 1");
    queue().run_registration(true);
    EXPECT_THAT(log(), ElementsAre("Printer registreren...",
                                   "Printerregistratie poging 1 mislukt: lpadmin: Server busy - "
                                   "opnieuw...",
                                   "Printer \"tronkveld\" geregistreerd"));
    EXPECT_THAT(recorder->events(), IsEmpty());
    EXPECT_THAT(recorder->dialogs(), IsEmpty());
}

// remove_printer stays silent in every case: on success, when the queue is unknown, and when
// lpadmin is missing. A missing lpadmin leaves no call on record.
TEST_F(PrintQueueTest, RemovePrinterIsSilentWhateverHappens) {
    const std::vector<const char*> outcomes = {
        "exit 0", "echo 'lpadmin: The printer or class does not exist.' >&2; exit 1", nullptr};
    for (const char* lpadmin : outcomes) {
        SCOPED_TRACE(lpadmin ? lpadmin : "lpadmin is missing");
        start_over();
        if (lpadmin != nullptr) {
            tools.add("lpadmin", lpadmin);
        } else {
            tools.remove("lpadmin");
        }
        queue().remove_printer();
        EXPECT_EQ(tools.calls(), lpadmin ? std::vector<std::string>{"lpadmin|-x|tronkveld"}
                                         : std::vector<std::string>{});
        EXPECT_THAT(log(), IsEmpty());
        EXPECT_THAT(recorder->events(), IsEmpty());
    }
}

TEST_F(PrintQueueTest, ClearPrintQueueLogsAndRecordsASchedulerThatCannotBeReachedOrHangs) {
    // A scheduler that takes the connection and never answers.
    const auto silent = sandbox / "silent.sock";
    // A socket that listens but never accepts: connecting succeeds and then no answer comes, so
    // clear_print_queue must give up on its own. The test bounds the wait at 10 s.
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf keeps the path inside sun_path and ends it with a NUL; bind is asserted, so the
    // test stops if the path does not fit.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", silent.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    struct Case {
        const char* what;
        std::filesystem::path server;
    };
    const std::vector<Case> cases = {
        {"no scheduler", sandbox / "missing.sock"},
        {"a scheduler that never answers", silent},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_over();
        // Overrides the fixture's CUPS_SERVER for this case only; the old value returns at the end
        // of the iteration.
        ScopedEnv server{"CUPS_SERVER", c.server.string()};
        const auto started = std::chrono::steady_clock::now();
        queue().clear_print_queue();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

        const auto events = recorder->events();
        ASSERT_EQ(events.size(), 1U);
        EXPECT_EQ(events[0].code, "printer.clear_queue");
        // The scheduler's address and the system's reason.
        EXPECT_THAT(events[0].message, ::testing::StartsWith(c.server.string() + ": "));
        // The message must hold more than the address and ": ", so a reason follows the address.
        EXPECT_GT(events[0].message.size(), c.server.string().size() + 2);
        EXPECT_EQ(events[0].meta.dump(), "{}");
        EXPECT_THAT(log(), ElementsAre("Wachtrij legen mislukt: " + events[0].message));
        EXPECT_THAT(recorder->dialogs(), IsEmpty());
        // Clearing goes through the library, so the fake tools record nothing.
        EXPECT_THAT(tools.calls(), IsEmpty());  // no command-line tool is involved
    }
}

// A refusal is recognised from the tool's message and not merely from the word: "Forbidden pages:
// none" contains "Forbidden" yet is not treated as a refusal.
TEST(QueueConfig, RightsRefusalsAreToldApartFromOtherFailures) {
    for (const char* refused :
         {"lpadmin: Forbidden", "lpadmin: Unauthorized", "lpadmin: Not Authorized"}) {
        EXPECT_TRUE(is_rights_refusal(refused)) << refused;
    }
    for (const char* other :
         {"lpadmin: Bad device-uri scheme \"ipp\".", "lpadmin exit exit status: 1",
          "lpadmin: No such file or directory", "Forbidden pages: none"}) {
        EXPECT_FALSE(is_rights_refusal(other)) << other;
    }
}

// Without explicit delays, the config uses 1500 ms between attempts and 5 s as the cancel limit,
// and builds the device URI and description from the name and port.
TEST(QueueConfig, DefaultsAreTheProductionDelays) {
    const QueueConfig settings{.name = "tronkveld", .ipp_port = 6310};
    EXPECT_EQ(settings.retry_delay, 1500ms);
    EXPECT_EQ(settings.cancel_limit, 5s);
    EXPECT_EQ(settings.device_uri(), "ipp://127.0.0.1:6310/ipp/print");
    EXPECT_EQ(settings.description(), "tronkveld - online printopdracht aanmaken");
}

}  // namespace
}  // namespace drukvink::registration

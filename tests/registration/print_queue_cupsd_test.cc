#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "registration/cups_connection.h"
#include "registration/print_queue.h"
#include "registration/recording_reporter.h"
#include "support/fake_tools.h"
#include "support/private_cupsd.h"
#include "support/sandbox.h"
#include "util/file_io.h"

namespace drukvink::registration {
namespace {

using namespace std::chrono_literals;
using test_support::logged_messages;
using test_support::PrivateCupsd;
using test_support::ScopedEnv;
using test_support::TmpSandbox;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A loopback port that is bound but never listens, so the scheduler's attempts to reach the
// queue's printer are refused at once and reach nobody else's server.
class RefusingPort {
public:
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

private:
    UniqueFd fd_;
    std::uint16_t port_ = 0;
};

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++found;
    }
    return found;
}

class PrintQueueWithCupsd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(port.port(), 0);
        auto started = PrivateCupsd::start();
        ASSERT_TRUE(started) << started.error();
        cupsd = std::move(*started);
    }

    std::vector<std::string> take_log() {
        auto messages = logged_messages(sandbox / "drukvink.log");
        std::filesystem::remove(sandbox / "drukvink.log");
        return messages;
    }

    // How often the scheduler was asked to perform an operation, from its access log.
    std::size_t requests(std::string_view operation) const {
        return count(cupsd->access_log(), fmt::format(" {} ", operation));
    }

    std::string device_line() const {
        return fmt::format("device for tronkveld: {}\n", queue.config().device_uri());
    }

    TmpSandbox sandbox;
    // lpadmin lives in /usr/sbin, which an ordinary user's search path may lack.
    ScopedEnv path{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"};
    RefusingPort port;
    RecordingReporter recorder;
    PrintQueue queue{
        QueueConfig{
            .name = "tronkveld", .ipp_port = port.port(), .retry_delay = 50ms, .cancel_limit = 5s},
        recorder.reporter()};
    std::unique_ptr<PrivateCupsd> cupsd;
};

TEST_F(PrintQueueWithCupsd, RegistersOnceClearsAndRemovesTheQueue) {
    queue.run_registration(false);
    EXPECT_THAT(take_log(),
                ElementsAre("Printer registreren...", "Printer \"tronkveld\" geregistreerd"));
    const auto shown = cupsd->run("lpstat", {"-v", "tronkveld"});
    EXPECT_EQ(shown.exit_code, 0);
    EXPECT_EQ(shown.output, device_line());
    const std::size_t adds = requests("CUPS-Add-Modify-Printer");
    EXPECT_GE(adds, 1U);

    // Found in place the second time: no lpadmin, so the scheduler sees no new request.
    queue.run_registration(false);
    EXPECT_THAT(take_log(),
                ElementsAre("Printer registreren...", "Printer \"tronkveld\" geregistreerd"));
    EXPECT_EQ(requests("CUPS-Add-Modify-Printer"), adds);
    EXPECT_EQ(requests("CUPS-Delete-Printer"), 0U);

    queue.clear_print_queue();
    EXPECT_THAT(take_log(), ElementsAre("Wachtrij van \"tronkveld\" geleegd"));

    queue.remove_printer();
    EXPECT_THAT(take_log(), IsEmpty());
    EXPECT_NE(cupsd->run("lpstat", {"-v", "tronkveld"}).exit_code, 0);
    EXPECT_EQ(requests("CUPS-Delete-Printer"), 1U);

    // With the queue gone, the scheduler refuses to list its jobs.
    queue.clear_print_queue();
    EXPECT_THAT(take_log(),
                ElementsAre("Wachtrij legen mislukt: The printer or class does not exist."));
    const auto events = recorder.events();
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0].code, "printer.clear_queue");
    EXPECT_THAT(recorder.dialogs(), IsEmpty());
}

TEST_F(PrintQueueWithCupsd, ReplacesAQueueOfOurNameThatPointsElsewhere) {
    const auto planted =
        cupsd->run("lpadmin", {"-p", "tronkveld", "-E", "-v", "file:///dev/null", "-m", "raw"});
    ASSERT_EQ(planted.exit_code, 0) << planted.output;

    queue.run_registration(false);
    EXPECT_THAT(take_log(),
                ElementsAre("Printer registreren...", "Printer \"tronkveld\" geregistreerd"));
    EXPECT_EQ(cupsd->run("lpstat", {"-v", "tronkveld"}).output, device_line());
    EXPECT_EQ(requests("CUPS-Delete-Printer"), 1U);
    const auto described = cupsd->run("lpstat", {"-l", "-p", "tronkveld"});
    EXPECT_THAT(described.output,
                ::testing::HasSubstr("Description: tronkveld - online printopdracht aanmaken"));
    EXPECT_THAT(described.output, ::testing::HasSubstr("Location: Lokale virtuele printer"));
    EXPECT_THAT(recorder.events(), IsEmpty());
}

TEST_F(PrintQueueWithCupsd, OnlyTheUsersOwnAccountMayPrintAndAnOlderQueueIsRestrictedToo) {
    if (::geteuid() != 0 || ::getpwnam("nobody") == nullptr) {
        GTEST_SKIP() << "acting as another account takes root and the account nobody";
    }
    PrintQueue mine{QueueConfig{.name = "tronkveld",
                                .ipp_port = port.port(),
                                .user = "root",
                                .retry_delay = 50ms,
                                .cancel_limit = 5s},
                    recorder.reporter()};
    const auto allowed = [&] {
        auto cups = CupsConnection::open(5s);
        return cups ? cups->queue_facts("tronkveld")
                          .value_or(CupsConnection::QueueFacts{})
                          .allowed_users
                    : std::vector<std::string>{"?"};
    };
    // Made by an earlier version, open to every account.
    const auto planted = cupsd->run(
        "lpadmin", {"-p", "tronkveld", "-E", "-v", mine.config().device_uri(), "-m", "raw"});
    ASSERT_EQ(planted.exit_code, 0) << planted.output;
    EXPECT_THAT(allowed(), IsEmpty());

    mine.run_registration(false);
    EXPECT_THAT(take_log(),
                ElementsAre("Printer registreren...", "Printer \"tronkveld\" geregistreerd"));
    EXPECT_THAT(allowed(), ElementsAre("root"));
    EXPECT_EQ(requests("CUPS-Delete-Printer"), 0U) << "the queue was kept, only its list changed";
    EXPECT_THAT(cupsd->run("lpstat", {"-l", "-p", "tronkveld"}).output,
                ::testing::HasSubstr("\tUsers allowed:\n\t\troot\n"));

    // Another account's print is refused by the print system, in its own words.
    const auto other = cupsd->run("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups",
                                              "lp", "-d", "tronkveld", "/etc/os-release"});
    EXPECT_NE(other.exit_code, 0) << other.output;
    EXPECT_THAT(other.output, ::testing::HasSubstr("Not allowed to print")) << other.output;
    const auto own = cupsd->run("lp", {"-d", "tronkveld", "/etc/os-release"});
    EXPECT_EQ(own.exit_code, 0) << own.output;

    // A queue made anew carries the list from the start.
    mine.remove_printer();
    mine.run_registration(false);
    EXPECT_THAT(allowed(), ElementsAre("root"));
}

TEST_F(PrintQueueWithCupsd, ClearPrintQueueCancelsWaitingJobs) {
    queue.run_registration(false);
    ASSERT_EQ(cupsd->run("lpstat", {"-v", "tronkveld"}).exit_code, 0);
    const auto document = sandbox.write("brief.pdf", "%PDF-1.4\n%%EOF\n");
    for (int i = 0; i < 2; ++i) {
        // Held, so the jobs wait in the queue instead of reaching for the printer.
        const auto submitted =
            cupsd->run("lp", {"-d", "tronkveld", "-H", "hold", document.string()});
        ASSERT_EQ(submitted.exit_code, 0) << submitted.output;
    }
    EXPECT_EQ(count(cupsd->run("lpstat", {"-o", "tronkveld"}).output, "tronkveld-"), 2U);
    take_log();

    queue.clear_print_queue();
    EXPECT_THAT(take_log(), ElementsAre("Wachtrij van \"tronkveld\" geleegd"));
    EXPECT_EQ(cupsd->run("lpstat", {"-o", "tronkveld"}).output, "");
    EXPECT_THAT(recorder.events(), IsEmpty());
}

// The job id in lp's "request id is tronkveld-7 (1 file(s))"; 0 when there is none.
int submitted_job(const PrivateCupsd::ToolRun& run) {
    const auto at = run.output.find("tronkveld-");
    return at == std::string::npos ? 0 : std::atoi(run.output.c_str() + at + 10);
}

TEST_F(PrintQueueWithCupsd, TheSweepTouchesOnlyTheUsersJobsAndStartUpOnlyTheOneCutOff) {
    queue.run_registration(false);
    // Held, so the jobs wait in the queue instead of reaching for the printer; a document every
    // account may read.
    const auto hold = [&](const std::vector<std::string>& as_account) {
        std::vector<std::string> arguments = as_account;
        arguments.insert(arguments.end(),
                         {"lp", "-d", "tronkveld", "-H", "hold", "/etc/os-release"});
        const auto program = arguments.front();
        arguments.erase(arguments.begin());
        const auto run = cupsd->run(program, arguments);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        return submitted_job(run);
    };
    const int cut_off = hold({});
    const int later = hold({});
    const bool as_root = ::geteuid() == 0 && ::getpwnam("nobody") != nullptr;
    const int others =
        as_root ? hold({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) : 0;
    const auto waiting = [&] { return cupsd->run("lpstat", {"-o", "tronkveld"}).output; };
    take_log();

    // Of the jobs a stopped run left, only the one it was being sent goes.
    queue.cancel_interrupted_jobs({cut_off});
    EXPECT_EQ(count(waiting(), fmt::format("tronkveld-{} ", cut_off)), 0U) << waiting();
    EXPECT_EQ(count(waiting(), fmt::format("tronkveld-{} ", later)), 1U) << waiting();

    // The sweep takes the user's own held job and leaves another account's, which the user may
    // not (or, as root, should not) touch.
    queue.clear_print_queue();
    EXPECT_THAT(take_log(), ElementsAre("Wachtrij van \"tronkveld\" geleegd"));
    EXPECT_EQ(count(waiting(), fmt::format("tronkveld-{} ", later)), 0U) << waiting();
    if (as_root) {
        EXPECT_EQ(count(waiting(), fmt::format("tronkveld-{} ", others)), 1U) << waiting();
    }
    EXPECT_THAT(recorder.events(), IsEmpty());
}

}  // namespace
}  // namespace drukvink::registration

// The whole print road with real parts only: a private CUPS scheduler, the queue registered
// through lpstat and lpadmin, our IPP service handing every job to the upload, and the web app's
// stand-in on loopback. Only the desktop (browser, dialogs) is recorded instead of shown.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "ipp/ipp_bytes.h"
#include "ipp/ipp_service.h"
#include "registration/print_queue.h"
#include "registration/queue_sweeper.h"
#include "support/private_cupsd.h"
#include "support/queued_events.h"
#include "support/sandbox.h"
#include "support/wait.h"
#include "telemetry/queue.h"
#include "upload/hand_off.h"
#include "upload/recording_desktop.h"
#include "util/file_io.h"
#include "webapp_stub.h"

namespace drukvink::upload {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using webapp_stub::Answer;
using webapp_stub::Endpoint;
using webapp_stub::WebAppStub;

// Each poll may ask the print system; five times a second is enough.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit) {
    return test_support::eventually(probe, limit, 200ms);
}

constexpr const char* kQueue = "tronkveld";
const std::string kPjlHeader =
    "\x1b%-12345X@PJL JOB NAME=\"brief\"\r\n@PJL ENTER LANGUAGE=PDF\r\n"s;
const std::string kPjlTrailer = "\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X"s;
const std::string kPostScript =
    "%!PS-Adobe-3.0\n%%BoundingBox: 0 0 595 842\n%%Pages: 1\n%%EndComments\n%%Page: 1 1\n"
    "/Helvetica findfont 24 scalefont setfont 72 720 moveto (Drukvink) show showpage\n%%EOF\n";

// Passes TCP connections on to a port of 127.0.0.1 and keeps what the far side answered, so a
// test can see what the print system was told.
class RecordingRelay {
public:
    explicit RecordingRelay(std::uint16_t target) : target_(target) {
        listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 16) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("relay cannot listen");
        }
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~RecordingRelay() {
        stopping_ = true;
        ::shutdown(listener_.get(), SHUT_RDWR);
        acceptor_.join();
        for (auto& pump : pumps_)
            pump.join();
    }
    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Everything the target sent back, one text per connection.
    [[nodiscard]] std::vector<std::string> answers() const {
        std::lock_guard lock(mutex_);
        return answers_;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void accept_loop() {
        while (!stopping_) {
            UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid()) return;
            UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const sockaddr_in address = loopback(target_);
            if (::connect(server.get(), reinterpret_cast<const sockaddr*>(&address),
                          sizeof address) != 0) {
                continue;
            }
            std::size_t index = 0;
            {
                std::lock_guard lock(mutex_);
                index = answers_.size();
                answers_.emplace_back();
            }
            pumps_.emplace_back(
                [this, index, client = std::move(client), server = std::move(server)]() mutable {
                    pump(std::move(client), std::move(server), index);
                });
        }
    }

    // Copies both ways until the target closes or the relay stops. A client that goes away
    // early does not end the recording: the target's answer is still read.
    void pump(UniqueFd client, UniqueFd server, std::size_t index) {
        pollfd fds[2] = {{client.get(), POLLIN, 0}, {server.get(), POLLIN, 0}};
        bool client_open = true;
        char buffer[65536];
        while (!stopping_) {
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int side = 0; side < 2; ++side) {
                if (fds[side].fd < 0 || (fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                    continue;
                }
                const ssize_t n = ::read(fds[side].fd, buffer, sizeof buffer);
                if (n <= 0 && side == 1) return;
                if (n <= 0) {
                    fds[0].fd = -1;
                    client_open = false;
                    ::shutdown(server.get(), SHUT_WR);
                    continue;
                }
                const std::string_view bytes(buffer, static_cast<std::size_t>(n));
                if (side == 1) {
                    std::lock_guard lock(mutex_);
                    answers_[index].append(bytes);
                }
                if ((side == 0 || client_open) && !send_all(fds[1 - side].fd, bytes)) {
                    if (side == 0) return;
                    client_open = false;
                }
            }
        }
    }

    // Without SIGPIPE: the client may have gone.
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    std::uint16_t target_;
    std::uint16_t port_ = 0;
    UniqueFd listener_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
    mutable std::mutex mutex_;
    std::vector<std::string> answers_;
};

// How many jobs the service's hooks have seen to their end; safe from any thread.
class JobsDone {
public:
    void add() {
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
    }
    int count() const {
        std::lock_guard lock(mutex_);
        return count_;
    }
    bool wait_for(int count, std::chrono::seconds limit) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    int count_ = 0;
};

class PrintRoad : public ::testing::Test {
protected:
    void SetUp() override {
        auto stub_started = WebAppStub::start({.storage_dir = sandbox / "webapp"});
        ASSERT_TRUE(stub_started) << stub_started.error();
        stub = std::move(*stub_started);
        test_support::enable_telemetry_for_test();
        settings = {.brand_name = kQueue,
                    .base_url = stub->base_url(),
                    .upload = {.url = stub->base_url() + "/api/print-jobs", .timeout = 60s}};

        ipp::IppHooks hooks;
        // As the application wires them: the queue is swept after every job, however it went.
        hooks.on_job = [this](std::uint32_t job_id, const std::filesystem::path& spool) {
            auto handed_off = hand_off_job(job_id, spool, desktop, settings);
            sweeper->sweep_after_hand_off();
            jobs_done.add();
            return handed_off;
        };
        hooks.on_too_large = [this](std::uint32_t job_id) {
            report_too_large(job_id, desktop, settings);
            sweeper->sweep_after_hand_off();
            jobs_done.add();
        };
        service = ipp::start_ipp_service(kQueue, 0, std::move(hooks));
        ASSERT_NE(service, nullptr);

        auto cupsd_started = test_support::PrivateCupsd::start();
        ASSERT_TRUE(cupsd_started) << cupsd_started.error();
        cupsd = std::move(*cupsd_started);

        relay.emplace(service->port());
        // The application's wiring: registration failures go to telemetry and the dialogs,
        // and the queue is swept after every job against this scheduler.
        queue.emplace(registration::QueueConfig{.name = kQueue, .ipp_port = relay->port()},
                      registration::RegistrationReporter{
                          .record_error =
                              [](const std::string& code, const std::string& message,
                                 const nlohmann::json& meta) {
                                  telemetry::record_event(telemetry::TelemetryEventType::Error,
                                                          code, message, meta);
                              },
                          .show_error_dialog =
                              [this](const std::string& title, const std::string& body) {
                                  desktop.show_error_dialog(title, body);
                              },
                      });
        sweeper.emplace(*queue);

        ASSERT_EQ(queue->run_registration(false),
                  Result<registration::QueueKind>(registration::QueueKind::Permanent));
        const std::string device = queue->config().device_uri();
        ASSERT_TRUE(eventually(
            [&] {
                return cupsd->run("lpstat", {"-v", kQueue}).output.find(device) !=
                       std::string::npos;
            },
            60s))
            << cupsd->run("lpstat", {"-v", kQueue}).output << cupsd->error_log();
        ASSERT_TRUE(cupsd->wait_for_driver(kQueue)) << cupsd->error_log();
    }

    void TearDown() override {
        sweeper.reset();
        cupsd.reset();  // first, so no backend is left talking to the service
        relay.reset();
        service.reset();
    }

    // Prints a file and waits until the hand-off has run for it.
    void print(const std::filesystem::path& file, std::vector<std::string> options = {}) {
        const int before = jobs_done.count();
        ASSERT_NO_FATAL_FAILURE(submit(file, std::move(options)));
        ASSERT_TRUE(jobs_done.wait_for(before + 1, 120s)) << cupsd->error_log();
    }

    // Submits without waiting for the hand-off.
    void submit(const std::filesystem::path& file, std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"-d", kQueue};
        for (auto& option : options)
            arguments.push_back(std::move(option));
        arguments.push_back(file.string());
        const auto printed = cupsd->run("lp", arguments);
        ASSERT_EQ(printed.exit_code, 0) << printed.output;
    }

    // The scheduler's own record of the queue's jobs: state by job id, finished ones included.
    std::map<int, int> cups_job_states() {
        cupsSetServer(nullptr);  // the private scheduler, named by CUPS_SERVER
        cups_job_t* jobs = nullptr;
        const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, kQueue, 0, CUPS_WHICHJOBS_ALL);
        std::map<int, int> states;
        for (int i = 0; i < count; ++i) {
            states[jobs[i].id] = jobs[i].state;
        }
        cupsFreeJobs(count, jobs);
        return states;
    }

    // Waits until every job the scheduler knows of has ended, and answers their states.
    std::map<int, int> ended_job_states() {
        std::map<int, int> states;
        eventually(
            [&] {
                states = cups_job_states();
                return std::ranges::all_of(
                    states, [](const auto& job) { return job.second >= IPP_JSTATE_CANCELED; });
            },
            30s);
        return states;
    }

    // A PDF of its own for each number, sent untouched (no filter rewrites it), so the web app's
    // copies tell which print they came from.
    std::filesystem::path numbered_pdf(int number) {
        const auto sample = test_support::slurp(DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf");
        return sandbox.write(fmt::format("brief-{}.pdf", number),
                             sample.value_or("") + fmt::format("%brief {}\n", number));
    }

    bool cups_queue_empty() {
        return eventually([&] { return cupsd->run("lpstat", {"-o", kQueue}).output.empty(); }, 30s);
    }

    // Checks the road ended as it should for one successful job.
    void expect_delivered(std::size_t job_index) {
        const auto jobs = stub->jobs();
        ASSERT_GT(jobs.size(), job_index);
        const auto& job = jobs[job_index];
        const auto stored = test_support::slurp(job.file).value_or("");
        EXPECT_THAT(stored, StartsWith("%PDF-"));
        EXPECT_THAT(stored, HasSubstr("%%EOF"));
        EXPECT_THAT(job.file_name, ::testing::MatchesRegex("job-[0-9]+\\.pdf"));
        EXPECT_EQ(desktop.opened().at(job_index), stub->base_url() + "/print?jobId=" + job.id);
        const auto prints = test_support::queued_events("print");
        ASSERT_GT(prints.size(), job_index);
        EXPECT_EQ(prints[job_index]["meta"]["jobId"], job.id);
        EXPECT_EQ(prints[job_index]["meta"]["bytes"], job.bytes);
        EXPECT_TRUE(cups_queue_empty()) << cupsd->run("lpstat", {"-o", kQueue}).output;
    }

    test_support::TmpSandbox sandbox;
    // lpadmin lives in /usr/sbin, which an ordinary user's search path may lack.
    test_support::ScopedEnv path{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"};
    std::unique_ptr<WebAppStub> stub;
    RecordingDesktop desktop;
    JobsDone jobs_done;
    HandOffConfig settings;
    std::unique_ptr<ipp::IppService> service;
    std::unique_ptr<test_support::PrivateCupsd> cupsd;
    // Between the scheduler and our service, to show what the scheduler was told.
    std::optional<RecordingRelay> relay;
    std::optional<registration::PrintQueue> queue;
    std::optional<registration::QueueSweeper> sweeper;
};

TEST_F(PrintRoad, PdfPjlWrappedPdfAndPostScriptEachEndAsAPdfAtTheWebApp) {
    print(DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf");
    expect_delivered(0);

    const auto sample = test_support::slurp(DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf");
    ASSERT_TRUE(sample);
    const auto wrapped = sandbox.write("brief.prn", kPjlHeader + *sample + kPjlTrailer);
    // A driver's output goes to the printer untouched.
    print(wrapped, {"-o", "raw"});
    expect_delivered(1);
    EXPECT_EQ(test_support::slurp(stub->jobs()[1].file), *sample + kPjlTrailer);

    print(sandbox.write("brief.ps", kPostScript));
    expect_delivered(2);
    // CUPS turned the PostScript into a PDF (Ghostscript, then pdftopdf) before sending it on.
    EXPECT_THAT(test_support::slurp(stub->jobs()[2].file).value_or(""),
                ::testing::AllOf(HasSubstr("Ghostscript"), ::testing::Not(HasSubstr("%!PS"))));

    EXPECT_THAT(desktop.dialogs(), IsEmpty());
    EXPECT_THAT(test_support::queued_events("error"), IsEmpty());
}

TEST_F(PrintRoad, UploadRefusedWithHttp500AbortsTheJobAndTellsTheUser) {
    stub->set_answer(Endpoint::Upload, Answer::fixed(500, "Internal Server Error"));
    print(DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf");

    ASSERT_EQ(desktop.dialogs().size(), 1u);
    EXPECT_EQ(desktop.dialogs()[0].title, "tronkveld - Uploadfout");
    EXPECT_EQ(desktop.dialogs()[0].body, "Upload mislukt: HTTP 500 - Internal Server Error");
    const auto errors = test_support::queued_events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "print.failed_http");
    EXPECT_EQ(errors[0]["meta"]["httpStatus"], 500);
    EXPECT_THAT(test_support::queued_events("print"), IsEmpty());
    EXPECT_THAT(desktop.opened(), IsEmpty());
    EXPECT_TRUE(stub->jobs().empty());

    // The scheduler was told the job was aborted by the system, and its own record says so.
    using namespace ipp::bytes;
    const auto told_aborted = [&] {
        return std::ranges::any_of(relay->answers(), [](const std::string& answer) {
            return answer.find(item(0x23, "job-state", u32(8))) != std::string::npos &&
                   answer.find("aborted-by-system") != std::string::npos;
        });
    };
    EXPECT_TRUE(eventually(told_aborted, 10s)) << relay->answers().size() << " connections";
    EXPECT_TRUE(cups_queue_empty()) << cupsd->run("lpstat", {"-o", kQueue}).output;
    EXPECT_THAT(ended_job_states(), ElementsAre(::testing::Pair(1, IPP_JSTATE_ABORTED)));
}

TEST_F(PrintRoad, BackToBackPrintsAllArriveInOrderWithASlowWebApp) {
    // Each upload takes a second, so the later prints wait in the print system's queue while
    // the earlier ones are handed off.
    stub->set_answer(Endpoint::Upload, Answer{.delay = 1s});
    constexpr int kPrints = 5;
    const int before = jobs_done.count();
    for (int i = 1; i <= kPrints; ++i) {
        submit(numbered_pdf(i), {"-o", "raw"});
    }
    ASSERT_TRUE(jobs_done.wait_for(before + kPrints, 120s)) << cupsd->error_log();

    const auto jobs = stub->jobs();
    ASSERT_EQ(jobs.size(), static_cast<std::size_t>(kPrints));
    for (int i = 0; i < kPrints; ++i) {
        SCOPED_TRACE(i);
        EXPECT_THAT(test_support::slurp(jobs[i].file).value_or(""),
                    ::testing::EndsWith(fmt::format("%brief {}\n", i + 1)));
        EXPECT_EQ(desktop.opened().at(i), stub->base_url() + "/print?jobId=" + jobs[i].id);
    }
    EXPECT_THAT(desktop.dialogs(), IsEmpty());
    EXPECT_TRUE(cups_queue_empty()) << cupsd->run("lpstat", {"-o", kQueue}).output;
    const auto states = ended_job_states();
    EXPECT_EQ(states.size(), static_cast<std::size_t>(kPrints));
    for (const auto& [id, state] : states) {
        EXPECT_EQ(state, IPP_JSTATE_COMPLETED) << "job " << id;
    }
}

TEST_F(PrintRoad, AFailedJobEndsAbortedAndThePrintRightAfterItStillArrives) {
    submit(sandbox.write("brief.ps", kPostScript), {"-o", "raw"});
    print(numbered_pdf(2), {"-o", "raw"});
    ASSERT_TRUE(jobs_done.wait_for(2, 60s));

    ASSERT_EQ(desktop.dialogs().size(), 1u);
    EXPECT_THAT(desktop.dialogs()[0].body, HasSubstr("PostScript"));
    ASSERT_EQ(stub->jobs().size(), 1u);
    EXPECT_THAT(test_support::slurp(stub->jobs()[0].file).value_or(""),
                ::testing::EndsWith("%brief 2\n"));
    EXPECT_THAT(ended_job_states(), ElementsAre(::testing::Pair(1, IPP_JSTATE_ABORTED),
                                                ::testing::Pair(2, IPP_JSTATE_COMPLETED)));
    // The queue goes on taking prints.
    EXPECT_THAT(cupsd->run("lpstat", {"-p", kQueue}).output, HasSubstr("enabled"));
    EXPECT_THAT(cupsd->run("lpstat", {"-a", kQueue}).output, HasSubstr("accepting"));
}

TEST_F(PrintRoad, ADocumentOverTheLimitIsToldAndEndsAbortedWithNothingLeftInTheQueue) {
    const auto sample = test_support::slurp(DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf");
    ASSERT_TRUE(sample);
    std::string big = *sample;
    big.resize(30 * 1024 * 1024, ' ');
    print(sandbox.write("groot.pdf", big), {"-o", "raw"});

    ASSERT_EQ(desktop.dialogs().size(), 1u);
    EXPECT_EQ(desktop.dialogs()[0].title, "tronkveld - Uploadfout");
    EXPECT_THAT(desktop.dialogs()[0].body, HasSubstr("25 MB (26214400 bytes)"));
    const auto errors = test_support::queued_events("error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["code"], "print.too_large");
    EXPECT_TRUE(stub->jobs().empty());
    EXPECT_TRUE(cups_queue_empty()) << cupsd->run("lpstat", {"-o", kQueue}).output;
    EXPECT_THAT(ended_job_states(), ElementsAre(::testing::Pair(1, IPP_JSTATE_ABORTED)));

    // Not retried, and the next print goes through.
    print(numbered_pdf(2), {"-o", "raw"});
    ASSERT_EQ(stub->jobs().size(), 1u);
    EXPECT_EQ(desktop.dialogs().size(), 1u);
}

}  // namespace
}  // namespace drukvink::upload

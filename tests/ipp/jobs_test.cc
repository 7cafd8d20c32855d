#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/codec.h"
#include "ipp/ipp_bytes.h"
#include "ipp/ipp_service.h"
#include "ipp/operations.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

using namespace bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kUri = "ipp://127.0.0.1:6310/ipp/print";

std::string job_id_attr(std::uint32_t id) {
    return item(0x21, "job-id", u32(id));
}

std::string request(unsigned operation, std::uint32_t request_id, const std::string& attributes,
                    std::optional<std::string> document = std::nullopt) {
    std::string body = head(operation, request_id) + operation_group() + attributes;
    if (document) body += octet(0x03) + *document;
    return body;
}

std::string answer(std::uint32_t request_id, std::uint32_t job_id, std::int32_t state) {
    return job_response(request_id, job_id, kUri, state, job_state_reason(state));
}

// The answer that ends a job the printer did not take: aborted, with the status the print
// system reads as a failed job.
std::string not_taken(std::uint32_t request_id, std::uint32_t job_id) {
    return job_response(request_id, job_id, kUri, 8, "aborted-by-system", status::kJobNotTaken);
}

// A service state with the real spool directory (inside the sandbox) and hooks that record
// what they were given, including the spool file's content as the hand-off would read it.
class Jobs : public ::testing::Test {
protected:
    struct Handed {
        std::uint32_t job_id;
        std::filesystem::path path;
        std::string content;
        mode_t directory_mode;
    };

    IppHooks hooks() {
        return IppHooks{
            .on_listening = {},
            .on_error = [this](IppErrorKind kind,
                               const std::string& message) { errors.emplace_back(kind, message); },
            .on_request = {},
            .on_job = [this](std::uint32_t job_id, const std::filesystem::path& path) -> JobResult {
                struct stat info {};
                ::stat(path.parent_path().c_str(), &info);
                handed.push_back({job_id, path, test_support::slurp(path).value_or("<unreadable>"),
                                  info.st_mode & 07777});
                if (fail_jobs) return failure("upload failed");
                return {};
            },
            .on_too_large = [this](std::uint32_t job_id) { too_large.push_back(job_id); },
        };
    }

    IppReply send(const std::string& body) { return handle_request(*server, body); }

    test_support::TmpSandbox sandbox;
    std::vector<std::pair<IppErrorKind, std::string>> errors;
    std::vector<Handed> handed;
    std::vector<std::uint32_t> too_large;
    bool fail_jobs = false;
    std::unique_ptr<IppPrinter> server = std::make_unique<IppPrinter>("tronkveld", 6310, hooks());
};

TEST_F(Jobs, PrintJobSpoolsHandsOffAndAnswersTheOutcome) {
    EXPECT_EQ(send(request(0x0002, 1, {}, "%PDF-1")), IppReply(answer(1, 1, 9)));
    EXPECT_EQ(send(request(0x0005, 2, {})), IppReply(answer(2, 2, 3)));
    fail_jobs = true;
    EXPECT_EQ(send(request(0x0002, 3, {}, "%PDF-3")), IppReply(not_taken(3, 3)));

    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].job_id, 1u);
    EXPECT_EQ(handed[0].content, "%PDF-1");
    EXPECT_EQ(handed[0].path.filename(), "job-1.pdf");
    EXPECT_EQ(handed[0].directory_mode, 0700u);
    EXPECT_THAT(handed[0].path.parent_path().filename().string(),
                ::testing::MatchesRegex("tronkveld-print-[A-Za-z0-9]{6}"));
    EXPECT_EQ(handed[0].path.parent_path(),
              sandbox.path() / handed[0].path.parent_path().filename());
    EXPECT_EQ(handed[1].path.filename(), "job-3.pdf");
    // No spool file outlives its request; the directory goes with the service.
    EXPECT_TRUE(std::filesystem::is_empty(handed[0].path.parent_path()));
    server.reset();
    EXPECT_FALSE(std::filesystem::exists(handed[0].path.parent_path()));
}

TEST_F(Jobs, PrintJobWithoutDocumentCreatesNoJob) {
    EXPECT_EQ(send(request(0x0002, 1, {}, "")), IppReply(operation_response(1)));
    EXPECT_EQ(send(request(0x0002, 2, {})), IppReply(operation_response(2)));
    EXPECT_EQ(send(request(0x0005, 3, {})), IppReply(answer(3, 1, 3)));
    EXPECT_THAT(handed, IsEmpty());
}

TEST_F(Jobs, CreateJobAndSendDocumentsCollectTheDocument) {
    ASSERT_EQ(send(request(0x0005, 1, {})), IppReply(answer(1, 1, 3)));
    EXPECT_EQ(send(request(0x0009, 2, job_id_attr(1))), IppReply(answer(2, 1, 5)));
    const std::string more = item(0x22, "last-document", octet(0));
    EXPECT_EQ(send(request(0x0006, 3, job_id_attr(1) + more, "part1-")), IppReply(answer(3, 1, 5)));
    // No job-id, one job open: it is that job's. No last-document: complete.
    EXPECT_EQ(send(request(0x0006, 4, {}, "part2")), IppReply(answer(4, 1, 9)));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].content, "part1-part2");
    EXPECT_EQ(send(request(0x0009, 5, job_id_attr(1))), IppReply(answer(5, 1, 9)));
}

TEST_F(Jobs, LastDocumentCountsOnlyAsABooleanFalse) {
    struct Case {
        std::string attribute;
        bool finishes;
    };
    const Case cases[] = {
        {item(0x22, "last-document", octet(0)), false},
        {item(0x22, "last-document", octet(1)), true},
        {item(0x21, "last-document", u32(0)), true},  // an integer 0 is not a boolean
        {item(0x22, "last-document", u16(0)), true},  // nor is a 2-octet value
        {{}, true},
    };
    for (const Case& c : cases) {
        const std::uint32_t id = 100 + static_cast<std::uint32_t>(&c - cases);
        EXPECT_EQ(send(request(0x0006, 1, job_id_attr(id) + c.attribute, "x")),
                  IppReply(answer(1, id, c.finishes ? 9 : 5)));
    }
    EXPECT_EQ(handed.size(), 4u);
}

TEST_F(Jobs, SendDocumentFallbacks) {
    // Naming a job nobody created opens it.
    EXPECT_EQ(send(request(0x0006, 1, job_id_attr(42), "doc")), IppReply(answer(1, 42, 9)));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].job_id, 42u);

    // Without a job-id and with no job or two jobs open, the document is dropped.
    EXPECT_EQ(send(request(0x0006, 2, {}, "lost")), IppReply(operation_response(2)));
    send(request(0x0005, 3, {}));
    send(request(0x0005, 4, {}));
    EXPECT_EQ(send(request(0x0006, 5, {}, "lost")), IppReply(operation_response(5)));
    EXPECT_EQ(handed.size(), 1u);

    // Completing a job whose document stayed empty hands nothing off.
    EXPECT_EQ(send(request(0x0006, 6, job_id_attr(1))), IppReply(answer(6, 1, 9)));
    EXPECT_EQ(handed.size(), 1u);
}

TEST_F(Jobs, AccumulatedDocumentIsBoundedByTheLimit) {
    const std::string half(config::kMaxDocumentBytes / 2, 'a');
    const std::string more = item(0x22, "last-document", octet(0));
    EXPECT_EQ(send(request(0x0006, 1, job_id_attr(7) + more, half)), IppReply(answer(1, 7, 5)));
    EXPECT_EQ(send(request(0x0006, 2, job_id_attr(7), half)), IppReply(answer(2, 7, 9)));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].content.size(), config::kMaxDocumentBytes);

    EXPECT_EQ(send(request(0x0006, 3, job_id_attr(8) + more, half)), IppReply(answer(3, 8, 5)));
    EXPECT_EQ(send(request(0x0006, 4, job_id_attr(8) + more, half + "b")),
              IppReply(not_taken(4, 8)));
    EXPECT_EQ(send(request(0x0009, 5, job_id_attr(8))), IppReply(answer(5, 8, 8)));
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_THAT(too_large, ElementsAre(8u));
}

TEST_F(Jobs, OpenJobsShareABudgetAndQuietOnesExpire) {
    server->jobs.set_limits(100, std::chrono::milliseconds(300));
    const std::string more = item(0x22, "last-document", octet(0));
    const std::string sixty(60, 'a');
    send(request(0x0005, 1, {}));
    send(request(0x0005, 2, {}));
    EXPECT_EQ(send(request(0x0006, 3, job_id_attr(1) + more, sixty)), IppReply(answer(3, 1, 5)));
    // Job 2 would take the open jobs past their budget: it ends, job 1 goes on.
    EXPECT_EQ(send(request(0x0006, 4, job_id_attr(2) + more, sixty)), IppReply(not_taken(4, 2)));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, IppErrorKind::Busy);
    EXPECT_THAT(errors[0].second, HasSubstr("Printopdracht 2 geweigerd"));
    EXPECT_TRUE(server->jobs.is_open(1));
    // Finishing job 1 gives its share back.
    EXPECT_EQ(send(request(0x0006, 5, job_id_attr(1), "%PDF")), IppReply(answer(5, 1, 9)));
    send(request(0x0005, 6, {}));
    EXPECT_EQ(send(request(0x0006, 7, job_id_attr(3) + more, sixty)), IppReply(answer(7, 3, 5)));

    // Job 3 then hears nothing for longer than the idle limit: the next job ends it.
    // The idle limit is measured on the steady clock, so real time has to pass.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    send(request(0x0005, 8, {}));
    EXPECT_FALSE(server->jobs.is_open(3));
    EXPECT_EQ(send(request(0x0009, 9, job_id_attr(3))), IppReply(answer(9, 3, 8)));
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].first, IppErrorKind::Expired);
    EXPECT_THAT(errors[1].second, HasSubstr("Printopdracht 3 afgebroken"));
    EXPECT_TRUE(server->jobs.is_open(4));

    // A job that ended stays ended: a late document neither opens it again nor completes it.
    for (const std::uint32_t ended : {2u, 3u}) {
        SCOPED_TRACE(ended);
        EXPECT_EQ(send(request(0x0006, 10, job_id_attr(ended), "%PDF")),
                  IppReply(not_taken(10, ended)));
        EXPECT_EQ(send(request(0x0006, 11, job_id_attr(ended))), IppReply(not_taken(11, ended)));
        EXPECT_FALSE(server->jobs.is_open(ended));
        EXPECT_EQ(send(request(0x0009, 12, job_id_attr(ended))), IppReply(answer(12, ended, 8)));
    }
    ASSERT_EQ(handed.size(), 1u);  // job 1's
    EXPECT_EQ(handed[0].job_id, 1u);
}

TEST_F(Jobs, UnderTheProgramsOwnNameOnlyItsOwnDocumentIsTakenAndNothingIsReported) {
    server->job_owner = "alice";
    server->program_owner = "drukvink:onderhoud";
    int requests_reported = 0;
    server->hooks.on_request = [&](std::uint16_t, std::size_t) { ++requests_reported; };
    server->hooks.is_own_document = [](std::string_view document) { return document == "token"; };
    const std::string program = item(0x42, "requesting-user-name", "drukvink:onderhoud");
    const std::string alice = item(0x42, "requesting-user-name", "alice");

    // The program's own renewal, in one request or two: completed, nobody's print.
    EXPECT_EQ(send(request(0x0002, 1, program, "token")), IppReply(answer(1, 1, 9)));
    EXPECT_EQ(send(request(0x0005, 2, program)), IppReply(answer(2, 2, 3)));
    send(request(0x000B, 3, program));
    EXPECT_EQ(send(request(0x0006, 4, job_id_attr(2) + program, "token")),
              IppReply(answer(4, 2, 9)));
    EXPECT_EQ(requests_reported, 0);
    EXPECT_THAT(handed, IsEmpty());

    // Anything else under that name is someone borrowing it: refused, never handed off.
    const std::string refused = status_response(5, status::kNotAuthorized);
    EXPECT_EQ(send(request(0x0002, 5, program, "%PDF-other")), IppReply(refused));
    send(request(0x0005, 6, program));
    EXPECT_EQ(send(request(0x0006, 5, job_id_attr(3) + program, "%PDF-other")), IppReply(refused));
    EXPECT_EQ(send(request(0x0009, 7, job_id_attr(3))), IppReply(answer(7, 3, 8)));
    EXPECT_THAT(handed, IsEmpty());
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].first, IppErrorKind::Refused);

    // The user's requests are reported and handed off as ever; so is one that names nobody.
    EXPECT_EQ(send(request(0x0002, 8, alice, "%PDF-alice")), IppReply(answer(8, 4, 9)));
    EXPECT_EQ(requests_reported, 2);
    ASSERT_EQ(handed.size(), 1u);

    // While the program's own print is under way, what names nobody is that print's.
    bool program_printing = true;
    server->hooks.is_program_printing = [&] { return program_printing; };
    send(request(0x000B, 9, {}));
    EXPECT_EQ(requests_reported, 2);
    send(request(0x000B, 10, alice));
    EXPECT_EQ(requests_reported, 3);
    program_printing = false;
    send(request(0x000B, 11, {}));
    EXPECT_EQ(requests_reported, 4);
}

TEST_F(Jobs, AnotherAccountsJobIsRefusedBeforeAnythingElseIsLookedAt) {
    server->job_owner = "alice";
    const std::string bob = item(0x42, "requesting-user-name", "bob");
    const std::string alice = item(0x42, "requesting-user-name", "alice");
    const std::string refused = status_response(1, status::kNotAuthorized);
    const std::string kept(config::kMaxDocumentBytes, 'a');

    // Over the limit, its size is not this user's to be told of.
    const std::string big = request(0x0002, 1, bob, kept);
    EXPECT_EQ(handle_oversized_request(*server, big.substr(0, config::kMaxDocumentBytes),
                                       config::kMaxDocumentBytes + 10),
              IppReply(refused));
    EXPECT_THAT(too_large, IsEmpty());
    // Nor may it add to a job, the user's own or one it opens by naming an id.
    send(request(0x0005, 2, alice));
    EXPECT_EQ(send(request(0x0006, 1, job_id_attr(1) + bob, "%PDF-bob")), IppReply(refused));
    EXPECT_EQ(send(request(0x0006, 1, job_id_attr(42) + bob, "%PDF-bob")), IppReply(refused));
    EXPECT_FALSE(server->jobs.is_open(42));
    EXPECT_EQ(send(request(0x0006, 3, job_id_attr(1) + alice, "%PDF-alice")),
              IppReply(answer(3, 1, 9)));
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].content, "%PDF-alice");
    for (const auto& [kind, message] : errors) {
        EXPECT_EQ(kind, IppErrorKind::Refused) << message;
    }
}

TEST_F(Jobs, ABodyOverTheLimitEndsItsJobAbortedAndTellsTheApplication) {
    const std::string kept(config::kMaxDocumentBytes, 'a');  // what the endpoint kept of the body
    const auto oversized = [&](const std::string& body) {
        return handle_oversized_request(*server, body.substr(0, config::kMaxDocumentBytes),
                                        config::kMaxDocumentBytes + 10);
    };
    // A Print-Job takes an id and ends it at once.
    EXPECT_EQ(oversized(request(0x0002, 1, {}, kept)), IppReply(not_taken(1, 1)));
    // A Send-Document ends the job it names, or the only open one.
    send(request(0x0005, 2, {}));
    EXPECT_EQ(oversized(request(0x0006, 3, {}, kept)), IppReply(not_taken(3, 2)));
    EXPECT_FALSE(server->jobs.is_open(2));
    EXPECT_EQ(send(request(0x0009, 4, job_id_attr(2))), IppReply(answer(4, 2, 8)));
    // Anything else has no job to end: the HTTP answer says it.
    EXPECT_EQ(oversized(request(0x000B, 5, {}, kept)), IppReply(HttpStatus{413}));
    EXPECT_EQ(oversized(request(0x0006, 6, {}, kept)), IppReply(HttpStatus{413}));  // none open
    EXPECT_EQ(oversized("not ipp"), IppReply(HttpStatus{413}));

    EXPECT_THAT(too_large, ElementsAre(1u, 2u));
    EXPECT_THAT(handed, IsEmpty());
}

TEST_F(Jobs, CancelAndStatesOfUnknownJobs) {
    send(request(0x0005, 1, {}));
    EXPECT_EQ(send(request(0x0008, 2, job_id_attr(1))), IppReply(operation_response(2)));
    EXPECT_EQ(send(request(0x0009, 3, job_id_attr(1))), IppReply(answer(3, 1, 7)));

    // Cancelling a job that completed still reports it cancelled.
    send(request(0x0002, 4, {}, "pdf"));
    send(request(0x0008, 5, job_id_attr(2)));
    EXPECT_EQ(send(request(0x0009, 6, job_id_attr(2))), IppReply(answer(6, 2, 7)));

    EXPECT_EQ(send(request(0x0008, 7, {})), IppReply(operation_response(7)));
    EXPECT_EQ(send(request(0x0009, 8, job_id_attr(999))), IppReply(answer(8, 999, 9)));
    EXPECT_EQ(send(request(0x0009, 9, {})), IppReply(answer(9, 0, 9)));
    // Get-Jobs never lists a job.
    EXPECT_EQ(send(request(0x000A, 10, {})), IppReply(operation_response(10)));
}

TEST_F(Jobs, RecordedStatesAreForgottenPast257) {
    for (std::uint32_t id = 1; id <= 257; ++id) {
        send(request(0x0008, id, job_id_attr(id)));
    }
    EXPECT_EQ(send(request(0x0009, 1, job_id_attr(1))), IppReply(answer(1, 1, 7)));
    send(request(0x0008, 1, job_id_attr(1000)));
    EXPECT_EQ(send(request(0x0009, 2, job_id_attr(1))), IppReply(answer(2, 1, 9)));
    EXPECT_EQ(send(request(0x0009, 3, job_id_attr(1000))), IppReply(answer(3, 1000, 7)));
}

TEST_F(Jobs, FindJobIdTakesTheFirstFourOctetValueOfAnyTag) {
    const auto parsed = [](const std::string& attributes) {
        return find_job_id(parse_request(request(0x0009, 1, attributes)).value());
    };
    EXPECT_EQ(parsed(item(0x21, "job-id", u16(5)) + item(0x23, "job-id", u32(6)) + job_id_attr(7)),
              6u);
    EXPECT_EQ(parsed(item(0x21, "job-uri", u32(5))), std::nullopt);
    EXPECT_EQ(parsed(item(0x21, "job-id", u32(0xFFFFFFFF))), 0xFFFFFFFFu);
}

TEST_F(Jobs, SpoolFailureAbortsTheJobWithoutHandOff) {
    send(request(0x0002, 1, {}, "first"));
    ASSERT_EQ(handed.size(), 1u);
    // A file already standing where job 2 would be spooled is neither used nor removed.
    const auto blocker = handed[0].path.parent_path() / "job-2.pdf";
    test_support::Sandbox::write_file(blocker, "not ours");
    EXPECT_EQ(send(request(0x0002, 2, {}, "second")), IppReply(not_taken(2, 2)));
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_THAT(errors,
                ElementsAre(std::pair(IppErrorKind::Spool,
                                      std::string("Printbestand schrijven mislukt: File exists"))));
    EXPECT_EQ(test_support::slurp(blocker), "not ours");
    EXPECT_EQ(send(request(0x0009, 3, job_id_attr(2))), IppReply(answer(3, 2, 8)));
}

TEST_F(Jobs, UncreatableSpoolDirectoryAbortsTheJob) {
    sandbox.write("not-a-dir", "");
    test_support::ScopedEnv broken("TMPDIR", (sandbox / "not-a-dir").string());
    EXPECT_EQ(send(request(0x0002, 1, {}, "doc")), IppReply(not_taken(1, 1)));
    EXPECT_THAT(handed, IsEmpty());
    EXPECT_THAT(errors,
                ElementsAre(std::pair(IppErrorKind::Spool,
                                      std::string("Printbestand schrijven mislukt: kan tijdelijke "
                                                  "map niet aanmaken: Not a directory"))));
}

}  // namespace
}  // namespace drukvink::ipp

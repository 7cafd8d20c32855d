/*
 * Tests that JobJournal::read recovers a previous run's last job id, unfinished jobs and
 * print-system jobs from a JSON file, and that an IppPrinter resumed with that record and a new
 * journal rewrites the file as jobs are numbered and handed off. Requests are built by hand and
 * fed to handle_request. resume must come before any request, so that numbering goes on after the
 * old last id.
 */
#include "ipp/job_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_bytes.h"
#include "ipp/ipp_service.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

using namespace bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes the header, the operation group and the raw attributes. Only when a document is given
// does the end-of-attributes tag 0x03 follow, with the document bytes after it.
std::string request(unsigned operation, std::uint32_t request_id, const std::string& attributes,
                    std::optional<std::string> document = std::nullopt) {
    std::string body = head(operation, request_id) + operation_group() + attributes;
    if (document) body += octet(0x03) + *document;
    return body;
}

std::string job_id_attr(std::uint32_t id) {
    return item(0x21, "job-id", u32(id));
}

// Sends Get-Job-Attributes (0x0009) and reads the first "job-state" in the reply. The value starts
// 11 bytes after the name: 9 characters of name plus a 2-byte value length. It is decoded as a
// 4-byte big-endian integer, so 00 00 00 08 gives 8 (aborted).
std::int32_t reported_state(IppPrinter& server, std::uint32_t job_id) {
    const auto reply = handle_request(server, request(0x0009, 1, job_id_attr(job_id)));
    const auto& body = std::get<std::string>(reply);
    const auto at = body.find("job-state");
    const auto* v = reinterpret_cast<const unsigned char*>(body.data() + at + 11);
    return (v[0] << 24) | (v[1] << 16) | (v[2] << 8) | v[3];
}

TEST(JobJournal, ReadsWhatAPreviousRunLeftAndNothingFromABrokenFile) {
    test_support::Sandbox sandbox;
    const auto path = sandbox / "print-jobs.json";
    struct Case {
        const char* content;  // nullptr: no file
        std::uint32_t last;
        std::vector<std::uint32_t> unfinished;
        std::vector<int> print_system_jobs = {};
    };
    // Unfinished ids are sorted and deduplicated, so [12,11,11] gives {11,12}. Ids above
    // lastJobId, zero, negative or non-numeric are dropped, so [2,9,0,-1,"x"] with last 3 leaves
    // {2}. printSystemJobs drops the same kinds and also 3000000000, which is beyond int. A
    // negative lastJobId, text that is not JSON, or a top-level array each give an empty record.
    const std::vector<Case> cases = {
        {nullptr, 0, {}},
        {R"({"lastJobId":12,"unfinished":[12,11,11]})", 12, {11, 12}},
        {R"({"lastJobId":3,"unfinished":[2,9,0,-1,"x"]})", 3, {2}},  // only ids it handed out
        {R"({"lastJobId":2,"unfinished":[2],"printSystemJobs":[5,5,0,-3,"x",3000000000,4]})",
         2,
         {2},
         {4, 5}},
        {R"({"lastJobId":-4,"unfinished":[1]})", 0, {}},
        {"not json", 0, {}},
        {"[1,2]", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        // Removing the file first keeps one case's file from being read by the next, and leaves no
        // file at all for the nullptr case.
        std::filesystem::remove(path);
        if (c.content) sandbox.write("print-jobs.json", c.content);
        const auto previous = JobJournal::read(path);
        EXPECT_EQ(previous.last_job_id, c.last);
        EXPECT_EQ(previous.unfinished, c.unfinished);
        EXPECT_EQ(previous.print_system_jobs, c.print_system_jobs);
    }
}

TEST(JobJournal, ARunCarriesOnAfterTheLastOneAndReportsItsUnfinishedJobsAborted) {
    test_support::TmpSandbox sandbox;
    const auto path = sandbox / "print-jobs.json";
    sandbox.write("print-jobs.json",
                  R"({"lastJobId":7,"printSystemJobs":[31],"unfinished":[6,7]})");
    const auto previous = JobJournal::read(path);
    EXPECT_THAT(previous.print_system_jobs, ElementsAre(31));

    // While a job is handed off it is in the file, with the print system's jobs of the moment.
    std::optional<JobJournal::Previous> during_hand_off;
    IppPrinter server(
        "tronkveld", 6310,
        IppHooks{.on_job = [&](std::uint32_t, const std::filesystem::path&) -> JobResult {
                     during_hand_off = JobJournal::read(path);
                     return {};
                 },
                 .sending_jobs = [] { return std::vector<int>{40}; }});
    // Resuming rewrites the file at once. Jobs 6 and 7 then report 8 (aborted). Job 5 was never
    // listed and gets 9 (completed), as an unrecorded id does.
    server.jobs.resume(previous, std::make_unique<JobJournal>(path, previous.last_job_id));

    // The previous run's jobs are told of once: a second start finds them gone.
    EXPECT_THAT(JobJournal::read(path).unfinished, IsEmpty());
    EXPECT_THAT(JobJournal::read(path).print_system_jobs, IsEmpty());
    EXPECT_EQ(reported_state(server, 6), 8);
    EXPECT_EQ(reported_state(server, 7), 8);
    EXPECT_EQ(reported_state(server, 5), 9);  // what was not unfinished is as ever

    // A job opened without its document yet is numbered, but nobody's print under way.
    (void)handle_request(server, request(0x0005, 2, {}));
    auto left = JobJournal::read(path);
    // Numbering goes on from lastJobId 7, so this Create-Job (0x0005) takes id 8.
    EXPECT_EQ(left.last_job_id, 8u);
    EXPECT_THAT(left.unfinished, IsEmpty());

    (void)handle_request(server, request(0x0006, 3, job_id_attr(8), "%PDF-1.4"));
    // The Send-Document (0x0006) without last-document completed job 8. While on_job ran, the file
    // listed 8 as unfinished along with the {40} from sending_jobs. Both lists are cleared once
    // on_job returns.
    ASSERT_TRUE(during_hand_off);
    EXPECT_THAT(during_hand_off->unfinished, ElementsAre(8u));
    EXPECT_THAT(during_hand_off->print_system_jobs, ElementsAre(40));
    left = JobJournal::read(path);
    EXPECT_EQ(left.last_job_id, 8u);
    EXPECT_THAT(left.unfinished, IsEmpty());
    EXPECT_THAT(left.print_system_jobs, IsEmpty());
}

TEST(JobJournal, OnlyAHandOffCutOffByTheProgramStoppingStaysUnfinished) {
    test_support::TmpSandbox sandbox;
    const auto path = sandbox / "print-jobs.json";
    struct Case {
        const char* name;
        JobResult outcome;
        bool own_document;  // one the program printed to itself
        bool unfinished_after;
        std::int32_t reported;
    };
    // Only a failure of kind Interrupted keeps the job and the print system's jobs in the file. A
    // plain failure is still reported 8 but cleared. The program's own document never reaches
    // on_job and reports 9.
    const std::vector<Case> cases = {
        {"delivered", {}, false, false, 9},
        {"failed and told", std::unexpected(JobFailure("Upload mislukt: x")), false, false, 8},
        {"cut off by a stop",
         std::unexpected(JobFailure("Upload mislukt: x", JobFailure::Kind::Interrupted)), false,
         true, 8},
        {"the program's own document", {}, true, false, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        int handed_off = 0;
        IppPrinter server(
            "tronkveld", 6310,
            IppHooks{.on_job = [&](std::uint32_t, const std::filesystem::path&) -> JobResult {
                         ++handed_off;
                         return c.outcome;
                     },
                     .is_own_document = [&](std::string_view) { return c.own_document; },
                     .sending_jobs = [] { return std::vector<int>{12}; }});
        // An empty previous record and a journal starting at 0 make the Print-Job (0x0002) below
        // job 1.
        server.jobs.resume({}, std::make_unique<JobJournal>(path, 0));

        (void)handle_request(server, request(0x0002, 1, {}, "%PDF-1.4"));
        EXPECT_EQ(handed_off, c.own_document ? 0 : 1);
        const auto left = JobJournal::read(path);
        EXPECT_EQ(left.last_job_id, 1u);
        if (c.unfinished_after) {
            EXPECT_THAT(left.unfinished, ElementsAre(1u));
            EXPECT_THAT(left.print_system_jobs, ElementsAre(12));
        } else {
            EXPECT_THAT(left.unfinished, IsEmpty());
        }
        EXPECT_EQ(reported_state(server, 1), c.reported);
    }
}

}  // namespace
}  // namespace drukvink::ipp

#include "ipp/job_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_bytes.h"
#include "ipp/ipp_server.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

using namespace bytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string request(unsigned operation, std::uint32_t request_id, const std::string& attributes,
                    std::optional<std::string> document = std::nullopt) {
    std::string body = head(operation, request_id) + operation_group() + attributes;
    if (document) body += octet(0x03) + *document;
    return body;
}

std::string job_id_attr(std::uint32_t id) {
    return item(0x21, "job-id", u32(id));
}

std::int32_t reported_state(IppServer& server, std::uint32_t job_id) {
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
    };
    const std::vector<Case> cases = {
        {nullptr, 0, {}},
        {R"({"lastJobId":12,"unfinished":[12,11,11]})", 12, {11, 12}},
        {R"({"lastJobId":3,"unfinished":[2,9,0,-1,"x"]})", 3, {2}},  // only ids it handed out
        {R"({"lastJobId":-4,"unfinished":[1]})", 0, {}},
        {"not json", 0, {}},
        {"[1,2]", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content ? c.content : "no file");
        std::filesystem::remove(path);
        if (c.content) sandbox.write("print-jobs.json", c.content);
        const auto previous = JobJournal::read(path);
        EXPECT_EQ(previous.last_job_id, c.last);
        EXPECT_EQ(previous.unfinished, c.unfinished);
    }
}

TEST(JobJournal, ARunCarriesOnAfterTheLastOneAndReportsItsUnfinishedJobsAborted) {
    test_support::TmpSandbox sandbox;
    const auto path = sandbox / "print-jobs.json";
    IppServer server("tronkveld", 6310, IppHooks{});
    server.jobs.resume({.last_job_id = 7, .unfinished = {6, 7}},
                       std::make_unique<JobJournal>(path, 7));

    EXPECT_EQ(reported_state(server, 6), 8);
    EXPECT_EQ(reported_state(server, 7), 8);
    EXPECT_EQ(reported_state(server, 5), 9);  // what was not unfinished is as ever

    // A job under way is in the file; once it ends it is not.
    (void)handle_request(server, request(0x0005, 2, {}));
    auto left = JobJournal::read(path);
    EXPECT_EQ(left.last_job_id, 8u);
    EXPECT_THAT(left.unfinished, ElementsAre(8u));
    (void)handle_request(server, request(0x0006, 3, job_id_attr(8), "%PDF-1.4"));
    left = JobJournal::read(path);
    EXPECT_EQ(left.last_job_id, 8u);
    EXPECT_THAT(left.unfinished, IsEmpty());

    // Cancelled and aborted jobs end as well.
    (void)handle_request(server, request(0x0005, 4, {}));
    (void)handle_request(server, request(0x0008, 5, job_id_attr(9)));
    EXPECT_THAT(JobJournal::read(path).unfinished, IsEmpty());
    EXPECT_EQ(JobJournal::read(path).last_job_id, 9u);
}

}  // namespace
}  // namespace drukvink::ipp

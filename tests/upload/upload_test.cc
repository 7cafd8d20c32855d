// The upload against the web app's stand-in on loopback: what goes over the wire, and how each
// kind of answer becomes a job id or a failure.
#include "upload/upload.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/child.h"
#include "support/event_sink.h"
#include "support/fake_tools.h"
#include "support/loopback_server.h"
#include "support/sandbox.h"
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

// A small PDF whose bytes would trip a sloppy framing: NUL, CR LF and a boundary-like line.
const std::string kPdf = "%PDF-1.4\n\x00\xff\r\n--\r\n------TronkveldBoundary\r\n%%EOF\r\n"s;

// Builds the message a checkpoint failure must carry. For example, status 403 gives "Upload
// mislukt: HTTP 403. " followed by kCheckpointSentence, so each checkpoint case below checks both
// the status and the fixed sentence.
std::string checkpoint_message(unsigned status) {
    return "Upload mislukt: HTTP " + std::to_string(status) + ". " +
           std::string(kCheckpointSentence);
}

class UploadToStub : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body, so the tests use stub without checking it for
        // null.
        auto started = WebAppStub::start({.storage_dir = sandbox / "stub"});
        ASSERT_TRUE(started) << started.error();
        stub = std::move(*started);
    }

    UploadResult upload(std::string_view pdf, const std::filesystem::path& spool_path,
                        std::chrono::milliseconds timeout = 10s) {
        return upload_job(pdf, spool_path,
                          {.url = stub->base_url() + "/api/print-jobs", .timeout = timeout});
    }

    // Reads the messages logged so far and then deletes the log file, so the next call returns
    // only messages written after this one.
    std::vector<std::string> take_log() {
        auto messages = test_support::logged_messages(sandbox / "drukvink.log");
        std::filesystem::remove(sandbox / "drukvink.log");
        return messages;
    }

    // Members are destroyed in reverse order, so the stub goes before the sandbox that holds its
    // storage dir.
    test_support::TmpSandbox sandbox;
    std::unique_ptr<WebAppStub> stub;
};

TEST_F(UploadToStub, SendsOneMultipartPartByteForByte) {
    // The boundary's nanosecond value must lie between these two readings of the same clock.
    const auto before = std::chrono::system_clock::now();
    // Only the last component, "job-7.pdf", may reach the web app as the file name.
    const auto result = upload(kPdf, "/tmp/tronkveld-print-abc123/job-7.pdf");
    const auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "pj-1");

    const auto requests = stub->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/print-jobs");

    // The boundary is the wall clock in nanoseconds when the request was prepared.
    const std::string content_type = request.header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=----TronkveldBoundary";
    ASSERT_THAT(content_type, StartsWith(prefix));
    // For "...boundary=----TronkveldBoundary1754000000123456789" this leaves
    // "1754000000123456789".
    const std::string digits = content_type.substr(prefix.size());
    ASSERT_FALSE(digits.empty());
    // Only decimal digits, so the stoll calls below read the whole value and not just a leading
    // part.
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << digits;
    const auto nanoseconds = [](auto when) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch())
            .count();
    };
    EXPECT_GE(std::stoll(digits), nanoseconds(before));
    EXPECT_LE(std::stoll(digits), nanoseconds(after));

    const std::string boundary = "----TronkveldBoundary" + digits;
    // The body is checked whole: one part named "file", CR LF framing, the PDF bytes untouched and
    // the closing boundary with its trailing "--". The "------TronkveldBoundary" line inside kPdf
    // has no digits, so it never matches the real boundary.
    EXPECT_EQ(request.body, "--" + boundary +
                                "\r\n"
                                "Content-Disposition: form-data; name=\"file\"; "
                                "filename=\"job-7.pdf\"\r\n"
                                "Content-Type: application/pdf\r\n"
                                "\r\n" +
                                kPdf + "\r\n--" + boundary + "--\r\n");

    // The stand-in read the same part back out of it.
    const auto jobs = stub->jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].file_name, "job-7.pdf");
    EXPECT_EQ(jobs[0].content_type, "application/pdf");
    EXPECT_EQ(test_support::slurp(jobs[0].file), kPdf);
}

TEST_F(UploadToStub, NamesTheFileAfterTheSpoolPathsLastComponent) {
    struct Case {
        std::filesystem::path spool_path;
        std::string file_name;
    };
    // A trailing "/" or "." falls back to the directory's name. The byte 0xff, which is not valid
    // UTF-8, becomes U+FFFD (EF BF BD). A path with no usable name ("/", "" or "..") becomes
    // "print-job.pdf".
    const std::vector<Case> cases = {
        {"/tmp/tronkveld-print-x/job-12.pdf", "job-12.pdf"},
        {"job-3.pdf", "job-3.pdf"},
        {"/tmp/spool/", "spool"},
        {"/tmp/spool/.", "spool"},
        {"/tmp/job-\xff.pdf", "job-\xEF\xBF\xBD.pdf"},
        {"/", "print-job.pdf"},
        {"", "print-job.pdf"},
        {"/tmp/..", "print-job.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.spool_path.string());
        EXPECT_EQ(upload_file_name(c.spool_path), c.file_name);
    }
    // What the web app sees for a path without a name.
    ASSERT_TRUE(upload(kPdf, "/"));
    ASSERT_EQ(stub->jobs().size(), 1u);
    EXPECT_EQ(stub->jobs()[0].file_name, "print-job.pdf");
}

TEST(UploadBoundary, IsTheNanosecondsSinceTheEpoch) {
    using std::chrono::system_clock;
    // The epoch itself gives a count of 0.
    EXPECT_EQ(make_boundary(system_clock::time_point{}), "----TronkveldBoundary0");
    // Five seconds before the epoch is a negative count, and the expected boundary shows it is
    // clamped to 0 rather than printed with a minus sign.
    EXPECT_EQ(make_boundary(system_clock::time_point{} - 5s), "----TronkveldBoundary0");
    EXPECT_EQ(make_boundary(system_clock::time_point{} + 1754000000123456789ns),
              "----TronkveldBoundary1754000000123456789");
}

TEST_F(UploadToStub, ClassifiesEveryKindOfAnswer) {
    struct Case {
        const char* what;
        Answer answer;
        UploadResult expected;
    };
    // Builds an expected failure. The status stays empty for failures that are about the body's
    // shape rather than the status.
    const auto failed = [](std::string_view code, std::string message,
                           std::optional<std::uint16_t> status = {}) {
        return UploadResult(std::unexpected(PrintFailure{std::string(code), message, status}));
    };
    const auto json = [](unsigned status, std::string body) {
        return Answer::fixed(status, std::move(body), "application/json");
    };
    // A numeric id comes back as its decimal text, "42". Any other id shape fails as
    // kFailedResponse with no status, even on 200 or 202. Checkpoint words are matched regardless
    // of case. HTML is recognised by a leading tag after white space or by an <html element
    // anywhere. Other text has its white space folded, Unicode spaces included. An empty body
    // gives only the status, and a 3xx is an error.
    const std::vector<Case> cases = {
        {"201 with a string id", Answer::normal(), "pj-1"},
        {"200 with a numeric id", json(200, R"({"jobId":42,"status":"ok"})"), "42"},
        {"unicode string id", json(200, R"({"jobId":"é 1"})"), "é 1"},
        {"empty string id", json(200, R"({"jobId":""})"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"null id", json(200, R"({"jobId":null})"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"boolean id", json(200, R"({"jobId":true})"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"object id", json(200, R"({"jobId":{"id":"x"}})"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"no id member", json(200, R"({"id":"x"})"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"array at the top", json(200, R"([{"jobId":"x"}])"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"string at the top", json(202, R"("x")"),
         failed(kFailedResponse, "Geen jobId in serverrespons")},
        {"403 checkpoint page", Answer::checkpoint(403),
         failed(kFailedCheckpoint, checkpoint_message(403), 403)},
        {"503 attention required page", Answer::attention_required(503),
         failed(kFailedCheckpoint, checkpoint_message(503), 503)},
        {"checkpoint words in capitals",
         Answer::fixed(429, "<HTML><TITLE>VERCEL SECURITY CHECKPOINT</TITLE></HTML>"),
         failed(kFailedCheckpoint, checkpoint_message(429), 429)},
        {"500 HTML page", Answer::html(500),
         failed(kFailedHttp, "Upload mislukt: HTTP 500. " + std::string(kUnexpectedHtmlSentence),
                500)},
        {"tag after leading white space", Answer::fixed(502, " \n\t<p>kapot</p>"),
         failed(kFailedHttp, "Upload mislukt: HTTP 502. " + std::string(kUnexpectedHtmlSentence),
                502)},
        {"html element further in", Answer::fixed(500, "Fout: <HTML>"),
         failed(kFailedHttp, "Upload mislukt: HTTP 500. " + std::string(kUnexpectedHtmlSentence),
                500)},
        {"plain text folded", Answer::fixed(500, "  Internal\n\n Server   Error "),
         failed(kFailedHttp, "Upload mislukt: HTTP 500 - Internal Server Error", 500)},
        {"unicode white space folded", Answer::fixed(400, "\u00a0geen\u2003toegang\u3000"),
         failed(kFailedHttp, "Upload mislukt: HTTP 400 - geen toegang", 400)},
        {"404 without a body", Answer::fixed(404),
         failed(kFailedHttp, "Upload mislukt: HTTP 404", 404)},
        {"white space only", Answer::fixed(500, " \r\n "),
         failed(kFailedHttp, "Upload mislukt: HTTP 500", 500)},
        {"a 3xx status is an error", Answer::fixed(302),
         failed(kFailedHttp, "Upload mislukt: HTTP 302", 302)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stub->set_answer(Endpoint::Upload, c.answer);
        const auto result = upload(kPdf, "job-1.pdf");
        // On a mismatch with an expected id, the failure message that came back is printed; with
        // an expected failure, the id that came back.
        if (c.expected) {
            EXPECT_EQ(result, c.expected) << result.error().message;
        } else {
            EXPECT_EQ(result, c.expected) << (result ? *result : "");
        }
    }
}

// A 200 whose body is not JSON gives a message of the fixed prefix plus the JSON reader's own
// description ("parse error"), and no status.
TEST_F(UploadToStub, AnswerThatIsNotJsonCarriesTheReadersDescription) {
    stub->set_answer(Endpoint::Upload, Answer::fixed(200, "OK, opgeslagen"));
    const auto result = upload(kPdf, "job-1.pdf");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kFailedResponse);
    EXPECT_THAT(result.error().message, StartsWith("Ongeldig serverantwoord: "));
    EXPECT_THAT(result.error().message, HasSubstr("parse error"));
    EXPECT_EQ(result.error().http_status, std::nullopt);
}

// Only a non-empty error body is logged, raw and unfolded, after its status. A 404 without a body
// and a 200 whose id is null log nothing.
TEST_F(UploadToStub, LogsErrorBodiesButNotEmptyOnesOrSuccesses) {
    stub->set_answer(Endpoint::Upload, Answer::fixed(500, "  Internal\n\n Server   Error "));
    (void)upload(kPdf, "job-1.pdf");
    EXPECT_THAT(take_log(),
                ElementsAre("Upload-response body (500):   Internal\n\n Server   Error "));

    stub->set_answer(Endpoint::Upload, Answer::fixed(404));
    (void)upload(kPdf, "job-1.pdf");
    stub->set_answer(Endpoint::Upload, Answer::fixed(200, R"({"jobId":null})"));
    (void)upload(kPdf, "job-1.pdf");
    EXPECT_THAT(take_log(), IsEmpty());
}

TEST_F(UploadToStub, CutsLongErrorBodiesByCharactersNotBytes) {
    // 3000 characters of two-byte letters in words of five.
    std::string body;
    // 500 words of five "é" and a space: 3000 characters, but 5500 bytes, since each "é" takes
    // two.
    for (int i = 0; i < 500; ++i)
        body += "ééééé ";
    stub->set_answer(Endpoint::Upload, Answer::fixed(500, body));
    const auto result = upload(kPdf, "job-1.pdf");
    ASSERT_FALSE(result);

    // 2000 / 6 gives 333 whole words, which is 1998 characters; "éé" brings it to 2000. A cut by
    // bytes would stop after 1000 characters, or inside an "é".
    std::string first_2000;
    for (int i = 0; i < 2000 / 6; ++i)
        first_2000 += "ééééé ";
    first_2000 += "éé";
    // 240 / 6 is exactly 40 words, so the message keeps the space at character 240.
    std::string first_240;
    for (int i = 0; i < 240 / 6; ++i)
        first_240 += "ééééé ";
    EXPECT_EQ(result.error().message, "Upload mislukt: HTTP 500 - " + first_240);
    EXPECT_THAT(take_log(), ElementsAre("Upload-response body (500): " + first_2000));
}

TEST_F(UploadToStub, ServerThatNeverAnswersTimesOutAsANetworkFailure) {
    stub->set_answer(Endpoint::Upload, Answer::stall());
    const auto started = std::chrono::steady_clock::now();
    const auto result = upload(kPdf, "job-1.pdf", 400ms);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kFailedNetwork);
    EXPECT_THAT(result.error().message, StartsWith("Upload mislukt: "));
    EXPECT_THAT(result.error().message, HasSubstr("timed out"));
    EXPECT_EQ(result.error().http_status, std::nullopt);
    // The client's own timer ends the wait and may fire a fraction of a millisecond before ours
    // says 400 ms; an answered request would return in about one.
    EXPECT_GE(took, 350ms);
    // The upper bound shows that the 400 ms timeout ended the wait, not the 10 s default.
    EXPECT_LT(took, 5s);
    // The request did arrive whole; only the answer never came.
    ASSERT_EQ(stub->requests().size(), 1u);
    EXPECT_THAT(stub->requests()[0].body, HasSubstr(kPdf));
}

TEST(Upload, RefusedConnectionIsANetworkFailure) {
    std::uint16_t port = 0;
    {
        test_support::Sandbox sandbox;
        auto stub = WebAppStub::start({.storage_dir = sandbox / "stub"});
        ASSERT_TRUE(stub) << stub.error();
        port = (*stub)->port();
    }
    const auto result = upload_job(
        kPdf, "job-1.pdf", {.url = "http://127.0.0.1:" + std::to_string(port) + "/api/print-jobs"});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, kFailedNetwork);
    EXPECT_THAT(result.error().message, StartsWith("Upload mislukt: "));
    // The prefix is followed by the client's own description of the refusal.
    EXPECT_GT(result.error().message.size(), std::string_view("Upload mislukt: ").size());
}

TEST(Upload, AnAnswerWhoseBodyBreaksOffIsClassifiedByItsStatus) {
    struct Case {
        const char* answer;
        std::string_view code;
        std::optional<std::uint16_t> status;
        const char* message_start;
    };
    // Each answer promises 100 bytes of body and sends fewer. A 502 is still judged by its status.
    // A 201 whose body breaks off fails as a response-reading error with no status. A lone "100
    // Continue" counts as a network failure.
    const Case cases[] = {
        {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 100\r\n\r\n<html>", kFailedHttp, 502,
         "Upload mislukt: HTTP 502"},
        {"HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"jobId\":", kFailedResponse,
         std::nullopt, "Serverantwoord lezen mislukt: "},
        // An interim answer and then nothing: the document did not arrive.
        {"HTTP/1.1 100 Continue\r\n\r\n", kFailedNetwork, std::nullopt, "Upload mislukt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        // A new server for each case, given that case's raw answer text.
        test_support::ScriptedAnswerServer server(c.answer);
        const auto result =
            upload_job(kPdf, "job-1.pdf", {.url = server.base_url() + "/api/print-jobs"});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().http_status, c.status);
        EXPECT_THAT(result.error().message, StartsWith(c.message_start));
    }
}

// A 308 keeps the method and the body, so the upload follows the redirect and sends the PDF again
// to the new location.
TEST_F(UploadToStub, AMovedUploadEndpointIsFollowedWithTheDocument) {
    test_support::LoopbackServer moved(
        [&](const test_support::SeenRequest&, net::IncomingRequest& reply) {
            // The reply carries only the Location header and an empty body.
            reply.respond(308, {{"Location", stub->base_url() + "/api/print-jobs"}}, "");
        });
    const auto result = upload_job(kPdf, "job-3.pdf", {.url = moved.url("/api/print-jobs")});
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, "pj-1");
    ASSERT_EQ(stub->jobs().size(), 1u);
}

}  // namespace
}  // namespace drukvink::upload

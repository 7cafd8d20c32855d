// The web app's stand-in itself: a fixture the print road depends on, so its own parsing and
// pages are checked here against the real HTTP client.
#include "webapp_stub.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http_client.h"
#include "support/sandbox.h"

namespace drukvink::webapp_stub {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::HasSubstr;

// The first part has no filename. The "--x" line inside the file part is not the boundary, so it
// stays in the content.
TEST(Multipart, ParsesPartsAndRefusesBrokenFraming) {
    const std::string good =
        "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhoi\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.pdf\"\r\n"
        "Content-Type: application/pdf\r\n\r\n%PDF\r\n--x\r\n--b--\r\n";
    const auto parts = parse_multipart(good, "b");
    ASSERT_TRUE(parts) << parts.error();
    ASSERT_EQ(parts->size(), 2u);
    EXPECT_EQ((*parts)[0].name, "note");
    EXPECT_EQ((*parts)[0].file_name, std::nullopt);
    EXPECT_EQ((*parts)[0].content, "hoi");
    EXPECT_EQ((*parts)[1].name, "file");
    EXPECT_EQ((*parts)[1].file_name, "a b.pdf");
    EXPECT_EQ((*parts)[1].content_type, "application/pdf");
    // The content ends before the CR LF that precedes the next boundary line.
    EXPECT_EQ((*parts)[1].content, "%PDF\r\n--x");

    // Each body breaks one rule: it is empty, uses another boundary, is never closed, lacks the
    // empty line after its headers, is not form-data, or has text after the closing "--b--".
    const std::vector<std::string> broken = {
        "",
        "--c\r\n\r\nx\r\n--c--\r\n",                                        // other boundary
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx",       // never closed
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\nx\r\n--b--",  // no empty line
        "--b\r\nContent-Disposition: attachment\r\n\r\nx\r\n--b--\r\n",     // not form-data
        "--b\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nx\r\n--b--junk",
    };
    for (const auto& body : broken) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(parse_multipart(body, "b"));
    }

    // The media type is matched regardless of case. No space is needed after the semicolon, and a
    // quoted value is unquoted. A missing boundary or a type other than multipart gives nullopt.
    EXPECT_EQ(multipart_boundary("multipart/form-data; boundary=----X1"), "----X1");
    EXPECT_EQ(multipart_boundary("Multipart/Form-Data;boundary=\"q r\""), "q r");
    EXPECT_EQ(multipart_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(multipart_boundary("application/json; boundary=x"), std::nullopt);
}

// A short name is a kind, a status, or "html" or "checkpoint" with their defaults of 500 and 403.
// A ":status" override and an "@ms" delay may follow. Statuses outside 100 to 599 are refused, as
// are "stall" with a delay, an empty or non-numeric part, and the parts in the wrong order.
TEST(Answers, AreReadFromTheirShortNames) {
    EXPECT_EQ(parse_answer("normal")->kind, Answer::Kind::Normal);
    EXPECT_EQ(parse_answer("stall")->kind, Answer::Kind::Stall);
    EXPECT_EQ(parse_answer("503")->status, 503u);
    EXPECT_EQ(parse_answer("html")->status, 500u);
    EXPECT_EQ(parse_answer("checkpoint")->status, 403u);
    EXPECT_THAT(parse_answer("checkpoint:429")->body, HasSubstr("Vercel Security Checkpoint"));
    EXPECT_EQ(parse_answer("checkpoint:429")->status, 429u);
    EXPECT_THAT(parse_answer("attention")->body, HasSubstr("Attention Required"));
    EXPECT_EQ(parse_answer("normal@3000")->delay, std::chrono::milliseconds(3000));
    EXPECT_EQ(parse_answer("checkpoint:429@20")->status, 429u);
    EXPECT_EQ(parse_answer("checkpoint:429@20")->delay, std::chrono::milliseconds(20));
    for (const char* bad : {"", "99", "600", "html:", "html:abc", "teapot", "500:html", "stall@5",
                            "normal@", "normal@x", "@10"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(parse_answer(bad), std::nullopt);
    }
}

class Stub : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = WebAppStub::start(
            {.storage_dir = sandbox / "store", .report = [this](const std::string& line) {
                 std::lock_guard lock(mutex);
                 reported.push_back(line);
             }});
        ASSERT_TRUE(started) << started.error();
        stub = std::move(*started);
    }

    // Adds a Content-Type and a body only when they are non-empty. A failed request records a test
    // failure and returns an empty response, so the caller's status checks fail too.
    net::HttpResponse send(std::string method, std::string path, std::string body = {},
                           std::string content_type = {}) {
        net::HttpRequest request{.method = std::move(method), .url = stub->base_url() + path};
        if (!content_type.empty()) request.headers = {{"Content-Type", content_type}};
        if (!body.empty()) request.body = {body};
        auto response = net::perform(request);
        EXPECT_TRUE(response) << response.error().message;
        return response.value_or(net::HttpResponse{});
    }

    // Wraps the content as a single "file" part with boundary "zz" and a PDF content type.
    net::HttpResponse upload(std::string_view content, std::string_view file_name = "job-1.pdf") {
        return send("POST", "/api/print-jobs",
                    "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                        std::string(file_name) + "\"\r\nContent-Type: application/pdf\r\n\r\n" +
                        std::string(content) + "\r\n--zz--\r\n",
                    "multipart/form-data; boundary=zz");
    }

    test_support::Sandbox sandbox;
    std::mutex mutex;
    std::vector<std::string> reported;
    std::unique_ptr<WebAppStub> stub;
};

// Ids count up from "pj-1", and each PDF is stored under the storage dir as the job id plus
// ".pdf".
TEST_F(Stub, StoresAnUploadedPdfAndShowsItOnTheJobPage) {
    const auto stored = upload("%PDF-1.7 een");
    EXPECT_EQ(stored.status, 201);
    EXPECT_EQ(stored.body, R"({"jobId":"pj-1"})");
    EXPECT_EQ(upload("%PDF-1.7 twee", "<b>.pdf").body, R"({"jobId":"pj-2"})");
    const auto jobs = stub->jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(test_support::slurp(sandbox / "store" / "pj-1.pdf"), "%PDF-1.7 een");
    EXPECT_EQ(jobs[1].file_name, "<b>.pdf");

    const auto shown = send("GET", "/print?jobId=pj-2");
    EXPECT_EQ(shown.status, 200);
    EXPECT_EQ(shown.header("content-type"), "text/html; charset=utf-8");
    EXPECT_THAT(shown.body, HasSubstr("<iframe src=\"/files/pj-2.pdf\""));
    EXPECT_THAT(shown.body, HasSubstr("&lt;b&gt;.pdf"));  // the file name is escaped
    const auto file = send("GET", "/files/pj-2.pdf");
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.header("content-type"), "application/pdf");
    EXPECT_EQ(file.body, "%PDF-1.7 twee");

    EXPECT_EQ(send("GET", "/print?jobId=pj-9").status, 404);
    EXPECT_EQ(send("GET", "/print").status, 404);
    // An encoded "../" in a file path is answered with 404 rather than served.
    EXPECT_EQ(send("GET", "/files/..%2Fpj-1.pdf").status, 404);
    EXPECT_THAT(send("GET", "/").body, HasSubstr("/print?jobId=pj-1"));
    std::lock_guard lock(mutex);
    // "%PDF-1.7 een" is 12 bytes, which is the count the report line carries.
    EXPECT_THAT(reported, ::testing::Contains(HasSubstr("upload pj-1 12 bytes \"job-1.pdf\"")));
}

// The answers are: 415 for a file part that is not a PDF, 400 for a bare body that is not
// multipart, 400 for a part without a filename, and 405 for GET.
TEST_F(Stub, RefusesUploadsThatAreNotAPdfInAFilePart) {
    EXPECT_EQ(upload("PK\x03\x04").status, 415);
    EXPECT_EQ(send("POST", "/api/print-jobs", "%PDF", "application/pdf").status, 400);
    EXPECT_EQ(
        send("POST", "/api/print-jobs",
             "--zz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n%PDF\r\n--zz--\r\n",
             "multipart/form-data; boundary=zz")
            .status,
        400);
    EXPECT_EQ(send("GET", "/api/print-jobs").status, 405);
    EXPECT_TRUE(stub->jobs().empty());
    // All four refused requests are still recorded, though none became a job.
    EXPECT_EQ(stub->requests().size(), 4u);
}

// Only an object with an "events" array is accepted; the stored batch is that array.
TEST_F(Stub, CollectsTelemetryBatches) {
    const auto accepted = send("POST", "/api/drukvink/events",
                               R"({"events":[{"id":"a"},{"id":"b"}]})", "application/json");
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(send("POST", "/api/drukvink/events", "{", "application/json").status, 400);
    EXPECT_EQ(send("POST", "/api/drukvink/events", R"({"event":[]})", "application/json").status,
              400);
    const auto batches = stub->event_batches();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], nlohmann::json::parse(R"([{"id":"a"},{"id":"b"}])"));
}

TEST_F(Stub, EachEndpointAnswersAsToldAndTheControlEndpointChangesIt) {
    stub->set_answer(Endpoint::Events, Answer::fixed(503, "druk"));
    const auto busy = send("POST", "/api/drukvink/events", R"({"events":[]})");
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "druk");
    // An overridden answer is sent in place of the normal handling, so no batch is recorded.
    EXPECT_TRUE(stub->event_batches().empty());

    // The control endpoint takes the endpoint's name and an answer in the short form that
    // parse_answer reads.
    EXPECT_EQ(send("POST", "/stub/answer?endpoint=page&answer=html:502").status, 200);
    const auto page = send("GET", "/print?jobId=pj-1");
    EXPECT_EQ(page.status, 502);
    EXPECT_THAT(page.body, HasSubstr("<html"));
    // An answer that parse_answer refuses is answered with 400.
    EXPECT_EQ(send("POST", "/stub/answer?endpoint=page&answer=bogus").status, 400);

    EXPECT_EQ(send("POST", "/stub/answer?endpoint=upload&answer=stall").status, 200);
    const auto started = std::chrono::steady_clock::now();
    // This request has no body; the stall answer holds it until the client's 300 ms timeout ends
    // it.
    const auto stalled = net::perform(
        {.method = "POST", .url = stub->base_url() + "/api/print-jobs", .timeout = 300ms});
    EXPECT_FALSE(stalled);
    // The client's own timer ends the wait; it may fire a fraction of a millisecond before
    // ours says 300 ms, while an answered request would return in about one.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    // Going away lets the stalled worker go (the fixture's teardown would hang otherwise).
}

}  // namespace
}  // namespace drukvink::webapp_stub

// The hand-off from spool file to open job page, against the web app's stand-in on loopback,
// with the desktop recorded and telemetry written to a real queue file.
#include "upload/hand_off.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_tools.h"
#include "support/queued_events.h"
#include "support/sandbox.h"
#include "telemetry/queue.h"
#include "upload/recording_desktop.h"
#include "webapp_stub.h"

namespace drukvink::upload {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using webapp_stub::Answer;
using webapp_stub::Endpoint;
using webapp_stub::WebAppStub;

// A minimal PDF; its size is what the print event's bytes field must report when nothing is
// stripped.
const std::string kPdf = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n"s;
// The PJL job header ahead of the PDF in the envelope test; the hand-off must drop exactly these
// bytes.
const std::string kPjlHeader = "\x1b%-12345X@PJL JOB\r\n@PJL ENTER LANGUAGE=PDF\r\n"s;
// The closing PJL lines come after %%EOF, so they stay in the upload and in the byte count.
const std::string kPjlTrailer = "\x1b%-12345X@PJL EOJ\r\n\x1b%-12345X"s;

class HandOff : public ::testing::Test {
protected:
    // Each test gets its own stub on loopback, storing uploads under the sandbox, and settings
    // that point both the upload and the job page at it. A stub that fails to start ends the test
    // here.
    void SetUp() override {
        auto started = WebAppStub::start({.storage_dir = sandbox / "stub"});
        ASSERT_TRUE(started) << started.error();
        stub = std::move(*started);
        settings = {.brand_name = "tronkveld",
                    .base_url = stub->base_url(),
                    .upload = {.url = stub->base_url() + "/api/print-jobs", .timeout = 10s}};
        test_support::enable_telemetry_for_test();
    }

    // Reads the sandbox log and then deletes it, so each call answers only the messages written
    // since the previous call; the failure table relies on this per row.
    std::vector<std::string> take_log() {
        auto messages = test_support::logged_messages(sandbox / "drukvink.log");
        std::filesystem::remove(sandbox / "drukvink.log");
        return messages;
    }
    // Removing the queue file after reading keeps the events of one case out of the next.
    std::vector<nlohmann::json> take_events() {
        auto events = test_support::queued_events();
        std::filesystem::remove(telemetry::queue_file_path());
        return events;
    }

    test_support::TmpSandbox sandbox;
    std::unique_ptr<WebAppStub> stub;
    RecordingDesktop desktop;
    HandOffConfig settings;
};

TEST_F(HandOff, UploadsOpensTheJobPageAndRecordsAPrintEvent) {
    const auto spool = sandbox.write("spool/job-5.pdf", kPdf);
    const auto result = hand_off_job(5, spool, desktop, settings);
    ASSERT_TRUE(result) << result.error().message;

    // The stub hands out pj-1 as its first job id, so the job page is the base URL with that id in
    // the query.
    const std::string url = stub->base_url() + "/print?jobId=pj-1";
    EXPECT_THAT(desktop.opened(), ElementsAre(url));
    EXPECT_THAT(desktop.dialogs(), IsEmpty());
    EXPECT_THAT(take_log(), ElementsAre("Printopdracht ontvangen: taak 5 - " + spool.string(),
                                        "Openen in browser: " + url));
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "print");
    EXPECT_FALSE(events[0].contains("code"));
    EXPECT_FALSE(events[0].contains("message"));
    // meta holds exactly jobId, bytes and durationMs; the size check catches any extra key.
    const auto& meta = events[0]["meta"];
    EXPECT_EQ(meta["jobId"], "pj-1");
    EXPECT_EQ(meta["bytes"], kPdf.size());
    EXPECT_TRUE(meta["durationMs"].is_number_unsigned()) << meta;
    EXPECT_EQ(meta.size(), 3u) << meta;

    ASSERT_EQ(stub->jobs().size(), 1u);
    // The upload keeps the spool file's own name.
    EXPECT_EQ(stub->jobs()[0].file_name, "job-5.pdf");
    EXPECT_EQ(test_support::slurp(stub->jobs()[0].file), kPdf);
}

TEST_F(HandOff, UploadsThePdfInsideAPjlEnvelopeAndCountsOnlyItsBytes) {
    const auto spool = sandbox.write("job-2.pdf", kPjlHeader + kPdf + kPjlTrailer);
    ASSERT_TRUE(hand_off_job(2, spool, desktop, settings));
    EXPECT_THAT(take_log(), ::testing::Contains(fmt::format(
                                "PDF-inhoud gevonden na {} prefix-bytes (PJL-envelop verwijderd)",
                                kPjlHeader.size())));
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    // bytes counts what was uploaded: the PDF plus the trailer, without the PJL header.
    EXPECT_EQ(events[0]["meta"]["bytes"], kPdf.size() + kPjlTrailer.size());
    ASSERT_EQ(stub->jobs().size(), 1u);
    EXPECT_EQ(test_support::slurp(stub->jobs()[0].file), kPdf + kPjlTrailer);
}

TEST_F(HandOff, ReportsEveryFailureInLogTelemetryAndDialog) {
    struct Case {
        const char* what;
        std::optional<std::string> spool_content;  // none: the file has vanished
        Answer answer;
        std::string_view code;
        std::string message;  // expected exactly, or as a part when `message_part`
        bool message_part;
        nlohmann::json http_status;
        bool reaches_server;
    };
    // Only the HTTP 500, checkpoint and missing-id rows reach the server. The vanished file fails
    // on reading and the PostScript fails on the document check, both before any request.
    const std::vector<Case> cases = {
        {"vanished spool file", std::nullopt, Answer::normal(), kFailedRead,
         "Bestand lezen mislukt: No such file or directory", false, nullptr, false},
        {"PostScript", "%!PS-Adobe-3.0\n%%Pages: 1\nshowpage\n", Answer::normal(), kFailedNotPdf,
         "gedetecteerd formaat: PostScript", true, nullptr, false},
        {"HTTP 500", kPdf, Answer::fixed(500, "Internal Server Error"), kFailedHttp,
         "Upload mislukt: HTTP 500 - Internal Server Error", false, 500, true},
        {"security checkpoint", kPdf, Answer::checkpoint(403), kFailedCheckpoint,
         "Upload mislukt: HTTP 403. " + std::string(kCheckpointSentence), false, 403, true},
        {"no job id", kPdf, Answer::fixed(200, "{}"), kFailedResponse,
         "Geen jobId in serverrespons", false, nullptr, true},
    };
    // The stub keeps every request across rows, so the expected count grows only with rows that
    // reach the server.
    std::size_t requests = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto spool = sandbox / "job-9.pdf";
        // Removing the file first and writing it only when content is given lets the same path
        // serve the vanished-file row.
        std::filesystem::remove(spool);
        if (c.spool_content) sandbox.write("job-9.pdf", *c.spool_content);
        stub->set_answer(Endpoint::Upload, c.answer);

        const auto result = hand_off_job(9, spool, desktop, settings);
        ASSERT_FALSE(result);
        const std::string message = result.error().message;
        if (c.message_part) {
            EXPECT_THAT(message, HasSubstr(c.message));
        } else {
            EXPECT_EQ(message, c.message);
        }
        const auto log = take_log();
        // The first line always records the received job and the last one the failure; other lines
        // may lie between them.
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log.front(), "Printopdracht ontvangen: taak 9 - " + spool.string());
        EXPECT_EQ(log.back(), "Fout bij uploaden: " + message);
        const auto events = take_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0]["type"], "error");
        EXPECT_EQ(events[0]["code"], c.code);
        EXPECT_EQ(events[0]["message"], message);
        // httpStatus is null when no HTTP answer was read, and meta then holds only httpStatus and
        // durationMs.
        EXPECT_EQ(events[0]["meta"]["httpStatus"], c.http_status);
        EXPECT_TRUE(events[0]["meta"]["durationMs"].is_number_unsigned());
        EXPECT_EQ(events[0]["meta"].size(), 2u);

        ASSERT_FALSE(desktop.dialogs().empty());
        EXPECT_EQ(desktop.dialogs().back().title, "tronkveld - Uploadfout");
        EXPECT_EQ(desktop.dialogs().back().body, message);
        if (c.reaches_server) ++requests;
        EXPECT_EQ(stub->requests().size(), requests);
    }
    // No failure may open a job page.
    EXPECT_THAT(desktop.opened(), IsEmpty());
}

TEST_F(HandOff, BrowserThatWillNotOpenLeavesASuccessAndTellsTheUserTheAddress) {
    // The browser fails after the upload has already succeeded, so the hand-off still returns
    // success.
    desktop.fail_to_open("geen standaardbrowser");
    const auto spool = sandbox.write("job-3.pdf", kPdf);
    ASSERT_TRUE(hand_off_job(3, spool, desktop, settings));

    const std::string url = stub->base_url() + "/print?jobId=pj-1";
    EXPECT_THAT(take_log(), ElementsAre(::testing::_, "Openen in browser: " + url,
                                        "Browser openen mislukt: geen standaardbrowser"));
    const auto events = take_events();
    // The print event comes first, then an error whose meta carries only the job id, which ties
    // the failure to the uploaded print.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["type"], "print");
    EXPECT_EQ(events[1]["type"], "error");
    EXPECT_EQ(events[1]["code"], "print.browser_open");
    EXPECT_EQ(events[1]["message"], "geen standaardbrowser");
    EXPECT_EQ(events[1]["meta"], nlohmann::json({{"jobId", "pj-1"}}));
    ASSERT_EQ(desktop.dialogs().size(), 1u);
    EXPECT_EQ(desktop.dialogs()[0].title, "tronkveld - Browser openen mislukt");
    EXPECT_EQ(
        desktop.dialogs()[0].body,
        "De printopdracht is geüpload, maar de browser kon niet worden geopend. Open zelf: " + url);
}

TEST_F(HandOff, OpensThePageOfTheIdTheWebAppGaveWithTheIdPercentEncoded) {
    struct Case {
        std::string answer;
        std::string query;
    };
    // A numeric id is written as digits. Unreserved characters and !'()* stay as they are; all
    // others become %XX with uppercase hex, and é becomes its two UTF-8 bytes, C3 and A9.
    const std::vector<Case> cases = {
        {R"({"jobId":42})", "42"},
        {R"({"jobId":"a b/c"})", "a%20b%2Fc"},
        {R"({"jobId":"café"})", "caf%C3%A9"},
        {R"({"jobId":"Az09!'()*-._~"})", "Az09!'()*-._~"},
        {R"({"jobId":"?&=#%+"})", "%3F%26%3D%23%25%2B"},
    };
    // One spool file is uploaded once per row; each run appends to opened, so the last entry
    // belongs to the current row.
    const auto spool = sandbox.write("job-1.pdf", kPdf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        stub->set_answer(Endpoint::Upload, Answer::fixed(201, c.answer, "application/json"));
        ASSERT_TRUE(hand_off_job(1, spool, desktop, settings));
        ASSERT_FALSE(desktop.opened().empty());
        EXPECT_EQ(desktop.opened().back(), stub->base_url() + "/print?jobId=" + c.query);
    }
}

TEST_F(HandOff, DurationOfATimedOutUploadCoversTheWholeWait) {
    stub->set_answer(Endpoint::Upload, Answer::stall());
    // The stub never answers, so the 300 ms timeout ends the upload as a network failure.
    settings.upload.timeout = 300ms;
    const auto spool = sandbox.write("job-4.pdf", kPdf);
    const auto result = hand_off_job(4, spool, desktop, settings);
    ASSERT_FALSE(result);
    const auto events = take_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["code"], kFailedNetwork);
    // durationMs runs until the timeout fires, so it is at least 300; no status was ever received.
    EXPECT_GE(events[0]["meta"]["durationMs"].get<std::uint64_t>(), 300u);
    EXPECT_EQ(events[0]["meta"]["httpStatus"], nullptr);
}

// An upload still under way after a while is shown until its answer is in, and taken away
// before the job page opens or the failure is told; a quick one shows nothing.
TEST_F(HandOff, AnUploadThatTakesAWhileIsShownUntilItsAnswerIsIn) {
    const auto spool = sandbox.write("job-6.pdf", kPdf);
    ASSERT_TRUE(hand_off_job(6, spool, desktop, settings));
    // With the settings from SetUp, a quick upload shows no progress.
    EXPECT_THAT(desktop.progress(), IsEmpty());

    // Progress appears after 200 ms, and the stub waits 1500 ms before answering, so the upload is
    // still under way when the threshold passes.
    settings.show_upload_after = 200ms;
    stub->set_answer(Endpoint::Upload, Answer{.delay = 1500ms});
    ASSERT_TRUE(hand_off_job(7, spool, desktop, settings));
    const auto progress = desktop.progress();
    ASSERT_GE(progress.size(), 2u);
    using Shown = std::pair<std::uint32_t, std::string>;
    // The small PDF is fully sent long before 200 ms, so the first text shown is the one for sent
    // bytes equal to the total, tagged with job 7.
    EXPECT_EQ(progress.front(), Shown(7,
                                      "tronkveld - Printopdracht onderweg: Je print is "
                                      "verzonden en wordt door tronkveld verwerkt\u2026"));
    EXPECT_EQ(progress.back(), Shown(7, "ended"));
    // The journal accumulates across hand-offs: the first open is job 6's page, and job 7's
    // progress is ended before its page opens.
    EXPECT_THAT(desktop.journal(), ElementsAre("open", "progress", "ended", "open"));

    stub->set_answer(Endpoint::Upload, Answer{.kind = Answer::Kind::Fixed,
                                              .status = 500,
                                              .content_type = "text/plain",
                                              .body = "kapot",
                                              .delay = 1500ms});
    // For a slow HTTP 500, the progress must be ended before the error dialog appears.
    ASSERT_FALSE(hand_off_job(8, spool, desktop, settings));
    EXPECT_THAT(desktop.journal(),
                ElementsAre("open", "progress", "ended", "open", "progress", "ended", "dialog"));
    // Nothing is left on screen after both slow uploads.
    EXPECT_THAT(desktop.shown_progress(), IsEmpty());
}

// MB here means 1,000,000 bytes, shown with one decimal and a comma. 2,540,000 of 25,000,000 gives
// 2,5 MB and 10.16 %, shown as 10 %. Once every byte is out, the text names the brand as busy.
TEST(UploadProgressText, SaysHowMuchHasGoneOutOrThatTheWebAppIsAtWork) {
    EXPECT_EQ(upload_progress_text("tronkveld", 0, 25'000'000), "0,0 van 25,0 MB verzonden (0 %)");
    EXPECT_EQ(upload_progress_text("tronkveld", 2'540'000, 25'000'000),
              "2,5 van 25,0 MB verzonden (10 %)");
    EXPECT_EQ(upload_progress_text("tronkveld", 25'000'000, 25'000'000),
              "Je print is verzonden en wordt door tronkveld verwerkt\u2026");
}

}  // namespace
}  // namespace drukvink::upload

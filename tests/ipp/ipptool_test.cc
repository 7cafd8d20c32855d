// A real IPP client, CUPS's ipptool, talks to the service: one plain status query, and the
// conformance files that ship with it.
#include <unistd.h>

#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_service.h"
#include "support/process.h"
#include "support/sandbox.h"

namespace drukvink::ipp {
namespace {

class IppTool : public ::testing::Test {
protected:
    void SetUp() override {
        IppHooks hooks;
        hooks.on_job = [](std::uint32_t, const std::filesystem::path& path) -> Result<void> {
            if (!test_support::slurp(path)) return failure("unreadable");
            return {};
        };
        // Served as in the program: only this user's processes (ipptool among them) get in.
        service = start_ipp_service("tronkveld", 0, std::move(hooks),
                                    {.access = {.peer_accounts = {::geteuid()}}});
        ASSERT_NE(service, nullptr);
        uri = fmt::format("ipp://127.0.0.1:{}/ipp/print", service->port());
    }

    // The names of the tests ipptool marked [FAIL] (as it prints them, cut to its width).
    static std::set<std::string> failed_tests(const std::string& output) {
        std::set<std::string> failed;
        std::istringstream lines(output);
        const std::regex fail_line(R"(^\s+(.*?)\s+\[FAIL\]$)");
        for (std::string line; std::getline(lines, line);) {
            std::smatch match;
            if (std::regex_match(line, match, fail_line)) failed.insert(match[1]);
        }
        return failed;
    }

    test_support::TmpSandbox sandbox;
    std::unique_ptr<IppService> service;
    std::string uri;
};

TEST_F(IppTool, GetPrinterAttributesIsAnsweredSuccessfulOk) {
    const auto result = test_support::run_command({"ipptool", "-T", "5", "-t", uri,
                                                   DRUKVINK_TEST_SOURCE_DIR
                                                   "/ipp/data/get-printer-attributes.test"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, ::testing::HasSubstr("[PASS]")) << result.output;
}

// The printer answers every well-formed request successful-ok and never validates what it is
// asked, so exactly these conformance checks fail, each for the reason given:
const std::set<std::string> kExpectedFailures = {
    // request-id 0 is echoed, not refused
    "RFC 8011 section 4.1.1: Bad request-id value 0",
    // attributes-charset and attributes-natural-language are not checked
    "RFC 8011 section 4.1.4: No Operation Attributes",
    "RFC 8011 section 4.1.4: attributes-charset",
    "RFC 8011 section 4.1.4: attributes-natural-language",
    "RFC 8011 section 4.1.4: attributes-natural-language + attributes-cha",
    // the version number is ignored and every answer says 1.1
    "RFC 8011 section 4.1.8: Unsupported IPP version 0.0",
    // printer-uri is not required
    "RFC 8011 section 4.2: No printer-uri operation attribute",
    // Get-Printer-Attributes always answers the full fixed list
    "RFC 8011 section 4.2.5: Get-Printer-Attributes Operation (requested-",
    // Get-Jobs never lists a job
    "RFC 8011 section 4.2.6: Get-Jobs Operation (which-jobs=completed)",
    // Cancel-Job of a finished job still succeeds
    "RFC 8011 section 4.3.3: Cancel-Job Operation (completed job)",
    // Get-Job-Attributes reports only job-uri, job-id, job-state, reasons and impressions
    "RFC 8011 section 4.3.4: Get-Job-Attributes Operation",
    // a Send-Document without last-document completes the job
    "Send-Document missing last-document: Send-Document Operation",
};

TEST_F(IppTool, ConformanceFailuresAreExactlyTheLenientOnes) {
    const struct {
        const char* file;
        std::set<std::string> extra_failures;
    } suites[] = {
        {"ipp-1.1.test", {}},
        // pages-per-minute(-color) are not among the printer's attributes
        {"ipp-2.0.test", {"PWG 5100.12 section 6.2 - Required Printer Description Attributes"}},
    };
    for (const auto& suite : suites) {
        // -I runs every test even after a failure; the exit status is not used, since it is
        // not reliable across included files.
        const auto result = test_support::run_command(
            {"ipptool", "-I", "-T", "10", "-f", DRUKVINK_TEST_SOURCE_DIR "/ipp/data/sample.pdf",
             "-t", uri, suite.file});
        std::set<std::string> expected = kExpectedFailures;
        expected.insert(suite.extra_failures.begin(), suite.extra_failures.end());
        EXPECT_EQ(failed_tests(result.output), expected) << suite.file << "\n" << result.output;
        EXPECT_THAT(result.output, ::testing::HasSubstr("Print-Job Operation")) << suite.file;
    }
}

}  // namespace
}  // namespace drukvink::ipp

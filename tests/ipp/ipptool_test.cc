// A real IPP client, CUPS's ipptool, talks to the service.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipp/ipp_server.h"
#include "support/process.h"

namespace drukvink::ipp {
namespace {

TEST(IppTool, GetPrinterAttributesIsAnsweredSuccessfulOk) {
    auto service = start_ipp_server("tronkveld", 0, {});
    ASSERT_NE(service, nullptr);
    const auto result = testing::run_command(
        {"ipptool", "-T", "5", "-t", fmt::format("ipp://127.0.0.1:{}/ipp/print", service->port()),
         DRUKVINK_TEST_SOURCE_DIR "/ipp/data/get-printer-attributes.test"});
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_THAT(result.output, ::testing::HasSubstr("[PASS]")) << result.output;
}

}  // namespace
}  // namespace drukvink::ipp

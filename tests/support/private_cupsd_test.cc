#include "support/private_cupsd.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace drukvink::test_support {
namespace {

using ::testing::HasSubstr;

TEST(PrivateCupsd, AddsListsAndDeletesAQueueWithoutAPrinter) {
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    auto& server = **cupsd;
    EXPECT_EQ(std::getenv("CUPS_SERVER"), server.socket_path().string());

    const auto added = server.run("lpadmin", {"-p", "q", "-E", "-v", "file:///dev/null", "-m",
                                              "drv:///sample.drv/generic.ppd"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    const auto listed = server.run("lpstat", {"-v", "q"});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.output, "device for q: ///dev/null\n");
    EXPECT_EQ(server.run("lpadmin", {"-x", "q"}).exit_code, 0);
    const auto gone = server.run("lpstat", {"-v", "q"});
    EXPECT_NE(gone.exit_code, 0);
    EXPECT_THAT(gone.output, HasSubstr("\"q\""));
}

TEST(PrivateCupsd, AnswersOnALoopbackPortWhenAsked) {
    auto cupsd = PrivateCupsd::start({.listen_on_loopback = true});
    ASSERT_TRUE(cupsd) << cupsd.error();
    ASSERT_TRUE((*cupsd)->port().has_value());
    const auto answer =
        (*cupsd)->run("lpstat", {"-h", fmt::format("127.0.0.1:{}", *(*cupsd)->port()), "-r"});
    EXPECT_EQ(answer.output, "scheduler is running\n");
}

TEST(PrivateCupsd, StopsItsSchedulerAndCleansUp) {
    const char* before = std::getenv("CUPS_SERVER");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    pid_t pid = -1;
    std::filesystem::path dir;
    {
        auto cupsd = PrivateCupsd::start();
        ASSERT_TRUE(cupsd) << cupsd.error();
        pid = (*cupsd)->pid();
        dir = (*cupsd)->directory();
        ASSERT_TRUE(std::filesystem::exists((*cupsd)->socket_path()));
    }
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(dir));
    const char* after = std::getenv("CUPS_SERVER");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, saved);
}

}  // namespace
}  // namespace drukvink::test_support

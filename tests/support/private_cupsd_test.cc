/*
 * Exercises PrivateCupsd, a scheduler started per test and reached through the socket path it
 * exports as CUPS_SERVER. Each test starts one, drives it with the CUPS command-line tools through
 * run, and relies on the object's end to stop it. The cases cover adding, listing and deleting a
 * queue, answering on a loopback port, the stock configuration's policies, and removal of the
 * process, directory and environment variable afterwards.
 */
#include "support/private_cupsd.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/file_io.h"

namespace drukvink::test_support {
namespace {

using ::testing::HasSubstr;

TEST(PrivateCupsd, AddsListsAndDeletesAQueueWithoutAPrinter) {
    auto cupsd = PrivateCupsd::start();
    ASSERT_TRUE(cupsd) << cupsd.error();
    auto& server = **cupsd;
    // Because start exports the socket path, the tools run below reach this scheduler without
    // needing -h.
    EXPECT_EQ(std::getenv("CUPS_SERVER"), server.socket_path().string());

    // The queue writes to /dev/null through the sample driver's generic PPD, so no real printer is
    // needed.
    const auto added = server.run("lpadmin", {"-p", "q", "-E", "-v", "file:///dev/null", "-m",
                                              "drv:///sample.drv/generic.ppd"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    const auto listed = server.run("lpstat", {"-v", "q"});
    EXPECT_EQ(listed.exit_code, 0);
    // The expected line shows the device URI as lpstat prints it here, "///dev/null" without the
    // scheme.
    EXPECT_EQ(listed.output, "device for q: ///dev/null\n");
    EXPECT_EQ(server.run("lpadmin", {"-x", "q"}).exit_code, 0);
    const auto gone = server.run("lpstat", {"-v", "q"});
    EXPECT_NE(gone.exit_code, 0);
    // Once the queue is deleted, lpstat fails and names the missing queue in quotes.
    EXPECT_THAT(gone.output, HasSubstr("\"q\""));
}

TEST(PrivateCupsd, AnswersOnALoopbackPortWhenAsked) {
    auto cupsd = PrivateCupsd::start({.listen_on_loopback = true});
    ASSERT_TRUE(cupsd) << cupsd.error();
    // A port is only reported when listening on loopback was asked for.
    ASSERT_TRUE((*cupsd)->port().has_value());
    const auto answer =
        (*cupsd)->run("lpstat", {"-h", fmt::format("127.0.0.1:{}", *(*cupsd)->port()), "-r"});
    EXPECT_EQ(answer.output, "scheduler is running\n");
}

// Debian's policies are in force: a queue may take the authenticated one, a name the
// configuration lacks is refused, and another account reaches the socket.
TEST(PrivateCupsd, RunsWithTheStockConfigurationWhenAsked) {
    auto cupsd = PrivateCupsd::start({.stock_configuration = true});
    ASSERT_TRUE(cupsd) << cupsd.error();
    auto& server = **cupsd;
    const auto added = server.run("lpadmin", {"-p", "q", "-E", "-v", "file:///dev/null", "-o",
                                              "printer-op-policy=authenticated"});
    ASSERT_EQ(added.exit_code, 0) << added.output;
    const auto unknown = server.run("lpadmin", {"-p", "q", "-o", "printer-op-policy=unheard-of"});
    EXPECT_NE(unknown.exit_code, 0);
    EXPECT_THAT(unknown.output, HasSubstr("\"unheard-of\""));

    // The ipptool script asks the queue for its printer-op-policy and expects success. DISPLAY
    // prints the value so the output check below can find it.
    const auto test_file = server.directory() / "op-policy.test";
    ASSERT_TRUE(write_file(test_file,
                           "{\n"
                           "  OPERATION Get-Printer-Attributes\n"
                           "  GROUP operation-attributes-tag\n"
                           "  ATTR charset attributes-charset utf-8\n"
                           "  ATTR naturalLanguage attributes-natural-language en\n"
                           "  ATTR uri printer-uri $uri\n"
                           "  ATTR keyword requested-attributes printer-op-policy\n"
                           "  STATUS successful-ok\n"
                           "  DISPLAY printer-op-policy\n"
                           "}\n"));
    std::string host = server.socket_path().string();  // only letters, digits, - and / in it
    for (std::size_t at = 0; (at = host.find('/', at)) != std::string::npos;) {
        host.replace(at, 1, "%2F");
    }
    const auto policy =
        server.run("ipptool", {"-t", fmt::format("ipp://{}/printers/q", host), test_file});
    EXPECT_EQ(policy.exit_code, 0) << policy.output;
    EXPECT_THAT(policy.output,
                HasSubstr("printer-op-policy (nameWithoutLanguage) = authenticated"));

    // Switching to uid and gid 65534 with setpriv needs root, so the check is skipped otherwise.
    if (::geteuid() == 0) {
        // lpstat runs as another account with no supplementary groups, so success shows the socket
        // admits other users.
        const auto other = server.run("setpriv", {"--reuid=65534", "--regid=65534",
                                                  "--clear-groups", "/usr/bin/lpstat", "-r"});
        EXPECT_EQ(other.output, "scheduler is running\n");
    }
}

TEST(PrivateCupsd, StopsItsSchedulerAndCleansUp) {
    // The value before the start is kept so the test can check it is restored, or left unset, once
    // the server is gone.
    const char* before = std::getenv("CUPS_SERVER");
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    pid_t pid = -1;
    std::filesystem::path dir;
    {
        // The server lives only in this scope, so its destructor has run before the checks below.
        auto cupsd = PrivateCupsd::start();
        ASSERT_TRUE(cupsd) << cupsd.error();
        pid = (*cupsd)->pid();
        dir = (*cupsd)->directory();
        ASSERT_TRUE(std::filesystem::exists((*cupsd)->socket_path()));
    }
    // Signal 0 only probes. ESRCH means no process with that id remains.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(std::filesystem::exists(dir));
    const char* after = std::getenv("CUPS_SERVER");
    EXPECT_EQ(after ? std::optional<std::string>(after) : std::nullopt, saved);
}

}  // namespace
}  // namespace drukvink::test_support

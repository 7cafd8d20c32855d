/*
 * Tests for what the program records when it starts. decide_installation_event chooses install,
 * update or nothing from the settings saved before this start. render_version and os_version_text
 * turn an os-release VERSION_ID into the osVersion text. start_telemetry is run in child processes
 * that share the sandbox's settings.json and queue across several starts, and finally against an
 * EventSink to see the event delivered.
 */
#include "telemetry/startup.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "settings/settings.h"
#include "support/event_sink.h"
#include "telemetry/context.h"
#include "telemetry/queue_helpers.h"

namespace drukvink::telemetry {
namespace {

using namespace std::chrono_literals;
using settings::Settings;
using test_support::Sandbox;
using test_support::TmpSandbox;

// One row of the decision table: the settings as stored before the start, and the event expected,
// where nullopt means none is recorded.
struct DecisionCase {
    const char* name;
    Settings before;
    std::optional<InstallationEvent> expected;
};

// from_version holds the text that ends up as meta.fromVersion in the queued update, as the later
// start tests show.
InstallationEvent update_from(const char* version) {
    return InstallationEvent{.type = TelemetryEventType::Update, .from_version = version};
}

// With the running version "1.4.0", the table shows these rules. Without install_id, an install is
// recorded unless first_run_done is true or migrated_from is set, which give an update. With
// install_id, nothing is recorded only when last_version equals "1.4.0" as text, so "1.4.0 " with
// its space counts as a different version. fromVersion comes from last_version, then
// migrated_from, then "onbekend". For example {migrated_from "1.x", last_version "0.9.0"} gives an
// update from "0.9.0".
TEST(InstallationEvent, IsDecidedFromTheSettingsBeforeThisStart) {
    const InstallationEvent install{.type = TelemetryEventType::Install};
    const DecisionCase cases[] = {
        {"first start of a new installation", {}, install},
        {"first run explicitly not done", {.first_run_done = false}, install},
        {"first version without a version", {.first_run_done = true}, update_from("onbekend")},
        {"taken over from the first version", {.migrated_from = "1.x"}, update_from("1.x")},
        {"taken over, with a last version",
         {.migrated_from = "1.x", .last_version = "0.9.0"},
         update_from("0.9.0")},
        {"first run done, with a last version",
         {.first_run_done = true, .last_version = "1.2.0"},
         update_from("1.2.0")},
        {"id without a version", {.install_id = "id"}, update_from("onbekend")},
        {"same version again", {.install_id = "id", .last_version = "1.4.0"}, std::nullopt},
        {"newer version", {.install_id = "id", .last_version = "1.3.0"}, update_from("1.3.0")},
        {"versions compared as text",
         {.install_id = "id", .last_version = "1.4.0 "},
         update_from("1.4.0 ")},
        {"id with every flag",
         {.first_run_done = true,
          .migrated_from = "1.x",
          .install_id = "id",
          .last_version = "1.4.0"},
         std::nullopt},
    };
    // Each row names itself, so a failing row can be found in the output.
    for (const DecisionCase& c : cases) {
        EXPECT_EQ(decide_installation_event(c.before, "1.4.0"), c.expected) << c.name;
    }
}

// Dot-separated numbers with one to three parts are padded to three, and leading zeros drop
// ("22.04" becomes "22.4.0"). Everything else comes back as given: four parts, letters, an empty
// text, an empty part and the eleven-digit number.
TEST(OsVersion, NumericVersionIdReadsMajorMinorPatch) {
    const std::pair<const char*, const char*> cases[] = {
        {"12", "12.0.0"},       {"12.4", "12.4.0"},
        {"22.04", "22.4.0"},    {"1.2.3", "1.2.3"},
        {"1.2.3.4", "1.2.3.4"}, {"rolling", "rolling"},
        {"12a", "12a"},         {"", ""},
        {"1..2", "1..2"},       {"99999999999", "99999999999"},
    };
    for (const auto& [id, rendered] : cases) {
        EXPECT_EQ(render_version(id), rendered) << id;
    }
}

// Files are tried in order, and a missing one is skipped. The first file that can be read gives
// the answer even without a VERSION_ID, which is why none before debian yields "".
TEST(OsVersion, ReadsVersionIdFromTheFirstReadableOsReleaseFile) {
    Sandbox sandbox;
    const auto debian = sandbox.write("debian",
                                      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"
                                      "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
                                      "VERSION=\"12 (bookworm)\"\nID=debian\n");
    // This covers a comment line, single quotes, leading and trailing spaces and a CRLF ending,
    // all removed before "22.04" is rendered as "22.4.0".
    const auto single = sandbox.write("single", "# comment\n  VERSION_ID='22.04'  \r\n");
    // The backslash escape inside double quotes becomes a plain quote. "a\"b" is not numeric, so
    // render_version leaves it as it is.
    const auto escaped = sandbox.write("escaped", "VERSION_ID=\"a\\\"b\"\n");
    const auto none = sandbox.write("none", "ID=arch\nBUILD_ID=rolling\n");
    const auto missing = sandbox / "missing";

    EXPECT_EQ(os_version_text({debian}), "12.0.0");
    EXPECT_EQ(os_version_text({missing, single}), "22.4.0");
    EXPECT_EQ(os_version_text({escaped}), "a\"b");
    EXPECT_EQ(os_version_text({none, debian}), "") << "the first readable file answers";
    EXPECT_EQ(os_version_text({missing}), "");
    // The key must match whole: VERSION_ID_LIKE is not taken for VERSION_ID, even though it comes
    // first.
    EXPECT_EQ(os_release_value("VERSION_ID_LIKE=1\nVERSION_ID=2\n", "VERSION_ID"), "2");
}

// os_release is written when the fixture is built, so every start reads it. A test can replace its
// contents before calling start.
class StartTelemetry : public ::testing::Test {
protected:
    // Settings, queue and log all live in the temporary directory: no data directory is
    // recorded in these processes.
    TmpSandbox sandbox;
    std::filesystem::path queue = sandbox / "telemetry-queue.jsonl";
    std::filesystem::path os_release =
        sandbox.write("os-release", "ID=debian\nVERSION_ID=\"12\"\n");

    // One start of the program at this version, in a process of its own. Nothing listens at
    // the base URL, so whatever is recorded stays queued.
    void start(const char* version) {
        // Each start gets its own process because a context can be set only once per process.
        // settings.json and the queue stay in the sandbox, so a later start sees what an earlier
        // one wrote.
        DRUKVINK_IN_CHILD({
            start_telemetry(TelemetryStartup{.base_url = "http://127.0.0.1:1",
                                             .app_version = version,
                                             .os_release_files = {os_release}});
        });
    }

    // parse throws on a line that is not JSON, which fails the calling test.
    [[nodiscard]] std::vector<nlohmann::json> queued() const {
        std::vector<nlohmann::json> events;
        for (const auto& line : test::file_lines(queue)) {
            events.push_back(nlohmann::json::parse(line));
        }
        return events;
    }

    // This reads back the settings.json that start_telemetry wrote in the child.
    [[nodiscard]] Settings stored() const {
        return settings::load_settings_file(sandbox / "settings.json");
    }
};

// Three starts in a row: 1.4.0 with no settings queues an install and stores a new install_id and
// last_version, a second 1.4.0 adds nothing, and 1.5.0 adds an update from "1.4.0" that keeps the
// same install_id.
TEST_F(StartTelemetry, RecordsInstallOnceThenUpdateForANewVersion) {
    start("1.4.0");
    const Settings first = stored();
    const std::string install_id = first.install_id.value_or("");
    ASSERT_FALSE(install_id.empty());
    // The pattern is a version-4 UUID: the third group starts with 4 and the fourth group with 8,
    // 9, a or b.
    EXPECT_TRUE(std::regex_match(
        install_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                               "[0-9a-f]{12}")));
    EXPECT_EQ(first.last_version, "1.4.0");
    auto events = queued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "install");
    EXPECT_EQ(events[0]["installId"], install_id);
    EXPECT_EQ(events[0]["appVersion"], "1.4.0");
    EXPECT_EQ(events[0]["osVersion"], "12.0.0");
    // An install event carries neither meta nor code.
    EXPECT_FALSE(events[0].contains("meta"));
    EXPECT_FALSE(events[0].contains("code"));

    start("1.4.0");
    EXPECT_EQ(queued().size(), 1u) << "a second start of the same version records nothing";
    EXPECT_EQ(stored().install_id, first.install_id);

    start("1.5.0");
    events = queued();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]["type"], "update");
    EXPECT_EQ(events[1]["meta"], (nlohmann::json{{"fromVersion", "1.4.0"}}));
    EXPECT_EQ(events[1]["installId"], install_id);
    EXPECT_EQ(stored().last_version, "1.5.0");
}

// These settings have firstRunDone and migratedFrom but no installId, so the start records an
// update from "1.x". Writing back the new install_id keeps the fields that were already there.
TEST_F(StartTelemetry, SettingsTakenOverFromTheFirstVersionRecordAnUpdateFromIt) {
    sandbox.write("settings.json", R"({"firstRunDone": true, "migratedFrom": "1.x"})");
    start("1.4.0");
    const auto events = queued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "update");
    EXPECT_EQ(events[0]["meta"], (nlohmann::json{{"fromVersion", "1.x"}}));
    const Settings after = stored();
    EXPECT_EQ(after.first_run_done, true) << "other fields are kept";
    EXPECT_EQ(after.migrated_from, "1.x");
    EXPECT_TRUE(after.install_id.has_value());
}

// A VERSION_ID of only spaces leaves out the osVersion key entirely rather than writing an empty
// string.
TEST_F(StartTelemetry, BlankOsVersionLeavesItOutOfEveryEvent) {
    os_release = sandbox.write("os-release", "ID=debian\nVERSION_ID=\"  \"\n");
    start("1.4.0");
    const auto events = queued();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].contains("osVersion"));
}

// Here base_url points at a listening sink. The test waits first for the install to be accepted
// and then for the queue file to become empty.
TEST_F(StartTelemetry, DeliversTheInstallEventToTheWebApp) {
    DRUKVINK_IN_CHILD({
        test_support::EventSink sink;
        start_telemetry(TelemetryStartup{
            .base_url = sink.base_url(), .app_version = "1.4.0", .os_release_files = {os_release}});
        ASSERT_NE(telemetry_context(), nullptr);
        EXPECT_EQ(telemetry_context()->base_url, sink.base_url());
        // The flush at the worker's start and the one the event wakes may both find it.
        ASSERT_TRUE(test::wait_until([&] { return !sink.accepted_ids().empty(); }));
        const auto request = sink.requests()[0];
        EXPECT_EQ(request.target, "/api/drukvink/events");
        EXPECT_EQ(request.events[0]["type"], "install");
        EXPECT_EQ(request.events[0]["installId"], stored().install_id.value_or(""));
        EXPECT_TRUE(test::wait_until([&] { return test::file_lines(queue).empty(); }));
    });
}

}  // namespace
}  // namespace drukvink::telemetry

/*
 * Tests the settings record's JSON text and its file handling. serialize_settings writes the set
 * fields in a fixed order and fails on text that is not UTF-8. parse_settings accepts only one
 * object whose known members have the right type or null, and it rejects duplicate top-level keys.
 * load_settings_file turns any unreadable or invalid file into an all-unset record, and
 * save_settings_file logs failures while keeping the old file intact. migrate_v1_settings_file
 * copies an old-location file only when no new file exists.
 */
#include "settings/settings.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace drukvink::settings {
namespace {

using test_support::Sandbox;
using test_support::slurp;
using ::testing::HasSubstr;

// Sets all seven fields so every key appears; "1.x" is also the value migration writes into
// migratedFrom.
Settings full_settings() {
    return Settings{
        .first_run_done = true,
        .autostart_wanted = false,
        .autostart_rejected_shown = true,
        .hide_hint_shown = false,
        .migrated_from = "1.x",
        .install_id = "0f8fad5b-d9cb-469f-a165-70867728950e",
        .last_version = "1.4.0",
    };
}

// The closing brace ends the text, with two-space indents and a comma after every field but the
// last.
TEST(SettingsFormat, WritesEveryFieldInFixedOrderWithoutTrailingNewline) {
    EXPECT_EQ(serialize_settings(full_settings()).value(),
              "{\n"
              "  \"firstRunDone\": true,\n"
              "  \"autostartWanted\": false,\n"
              "  \"autostartRejectedShown\": true,\n"
              "  \"hideHintShown\": false,\n"
              "  \"migratedFrom\": \"1.x\",\n"
              "  \"installId\": \"0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
              "  \"lastVersion\": \"1.4.0\"\n"
              "}");
}

TEST(SettingsFormat, LeavesUnsetFieldsOutAndWritesEmptyRecordAsBraces) {
    // With nothing set there are no line breaks at all, unlike any non-empty record.
    EXPECT_EQ(serialize_settings(Settings{}).value(), "{}");

    // Leaves hide_hint_shown and migrated_from unset, so gaps in the middle must leave no empty
    // lines or stray commas.
    Settings typical{.first_run_done = true,
                     .autostart_wanted = true,
                     .autostart_rejected_shown = true,
                     .install_id = "id",
                     .last_version = "0.1.0"};
    EXPECT_EQ(serialize_settings(typical).value(),
              "{\n  \"firstRunDone\": true,\n  \"autostartWanted\": true,\n"
              "  \"autostartRejectedShown\": true,\n  \"installId\": \"id\",\n"
              "  \"lastVersion\": \"0.1.0\"\n}");

    EXPECT_EQ(serialize_settings(Settings{.last_version = "2"}).value(),
              "{\n  \"lastVersion\": \"2\"\n}");
}

TEST(SettingsFormat, EscapesStringsAsJsonAndKeepsUnicode) {
    // Quote, backslash, newline and byte 0x01 must be escaped; the two-byte UTF-8 character must
    // pass through unescaped.
    Settings s{.migrated_from = "a\"b\\c\n\x01\xC3\xA9"};
    EXPECT_EQ(serialize_settings(s).value(),
              "{\n  \"migratedFrom\": \"a\\\"b\\\\c\\n\\u0001\xC3\xA9\"\n}");
    // What was written reads back the same.
    EXPECT_EQ(parse_settings(serialize_settings(s).value()), s);
    EXPECT_EQ(parse_settings(serialize_settings(full_settings()).value()), full_settings());
}

TEST(SettingsFormat, TextThatIsNotUtf8CannotBeSerialized) {
    // A 0xFF byte never occurs in UTF-8, so serializing returns an error naming UTF-8 instead of
    // writing anything.
    auto result = serialize_settings(Settings{.install_id = "\xFF"});
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error(), HasSubstr("UTF-8"));
}

// name becomes the test's suffix through the lambda at the end; an expected nullopt means the text
// must be rejected.
struct ParseCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;
};

class SettingsParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SettingsParse, ReadsStrictly) {
    EXPECT_EQ(parse_settings(GetParam().text), GetParam().expected);
}

// Null counts as unset, unknown members are skipped whatever their shape, and key escapes are
// decoded before matching. Duplicate keys are rejected only at the top level, since the nested
// duplicate "a" is accepted. A wrong type rejects the whole record rather than one field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsParse,
    ::testing::Values(
        ParseCase{"empty_object", "{}", Settings{}},
        ParseCase{"null_and_unknown", R"({"firstRunDone": null, "extra": 1})", Settings{}},
        ParseCase{"any_order_any_whitespace",
                  "\t{ \"lastVersion\":\"1.0.0\",\r\n\"firstRunDone\" :false }  ",
                  Settings{.first_run_done = false, .last_version = "1.0.0"}},
        ParseCase{"unknown_members_of_any_shape",
                  R"({"x": {"a": 1, "a": [true, {"b": null}]}, "y": [], "hideHintShown": true})",
                  Settings{.hide_hint_shown = true}},
        ParseCase{"escaped_key_names_a_field", R"({"install\u0049d": "abc"})",
                  Settings{.install_id = "abc"}},
        ParseCase{"duplicate_known_key", R"({"firstRunDone": true, "firstRunDone": true})",
                  std::nullopt},
        ParseCase{"duplicate_with_null", R"({"installId": null, "installId": "a"})", std::nullopt},
        ParseCase{"duplicate_unknown_key", R"({"extra": 1, "extra": 2})", std::nullopt},
        ParseCase{"bool_given_text", R"({"firstRunDone": "true"})", std::nullopt},
        ParseCase{"bool_given_number", R"({"autostartWanted": 1})", std::nullopt},
        ParseCase{"text_given_number", R"({"installId": 5})", std::nullopt},
        ParseCase{"text_given_object", R"({"lastVersion": {}})", std::nullopt},
        ParseCase{"text_given_array", R"({"migratedFrom": ["1.x"]})", std::nullopt},
        ParseCase{"array", "[]", std::nullopt}, ParseCase{"string", R"("x")", std::nullopt},
        ParseCase{"null", "null", std::nullopt}, ParseCase{"empty_file", "", std::nullopt},
        ParseCase{"truncated", R"({"firstRunDone": tr)", std::nullopt},
        ParseCase{"trailing_garbage", "{} x", std::nullopt},
        ParseCase{"two_objects", "{}{}", std::nullopt},
        ParseCase{"binary", std::string("\x00\xFF\xFE{\x01", 5), std::nullopt},
        ParseCase{"invalid_utf8_in_string", "{\"installId\": \"\xC3\x28\"}", std::nullopt},
        ParseCase{"unclosed_deep_nesting", "{\"x\": " + std::string(100000, '['), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// 200000 balanced brackets inside an unknown member must be skipped, and the known member after
// them must still be read.
TEST(SettingsParse, DeeplyNestedUnknownMemberIsReadWithoutRecursion) {
    const std::string text = "{\"x\": " + std::string(200000, '[') + std::string(200000, ']') +
                             ", \"firstRunDone\": true}";
    EXPECT_EQ(parse_settings(text), Settings{.first_run_done = true});
}

// TMPDIR points into the sandbox, so the log file lands there too.
class SettingsFile : public ::testing::Test {
protected:
    Sandbox sandbox;
    std::filesystem::path file = sandbox / "settings.json";
    test_support::ScopedEnv tmpdir{"TMPDIR", sandbox.path().string()};
};

// Every case loads as all-unset rather than failing. "huge" is valid JSON of about 4 MiB (4 << 20
// bytes of padding) with firstRunDone true, yet it still loads empty, so a file of that size is
// refused whole.
TEST_F(SettingsFile, BadFilesLoadAsAllUnset) {
    const std::string good = serialize_settings(full_settings()).value();
    const std::vector<std::pair<const char*, std::string>> contents = {
        {"garbage", "lorem ipsum"},
        {"truncated", good.substr(0, good.size() / 2)},
        {"binary", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10)},
        {"huge", "{\"pad\": \"" + std::string(4 << 20, 'a') + "\", \"firstRunDone\": true}"},
    };
    for (const auto& [name, content] : contents) {
        sandbox.write("settings.json", content);
        EXPECT_EQ(load_settings_file(file), Settings{}) << name;
    }

    std::filesystem::remove(file);
    EXPECT_EQ(load_settings_file(file), Settings{}) << "missing";

    std::filesystem::create_directory(file);
    EXPECT_EQ(load_settings_file(file), Settings{}) << "directory";
    std::filesystem::remove(file);

    // A link to itself cannot be opened by anyone, root included.
    std::filesystem::create_symlink(file, file);
    EXPECT_EQ(load_settings_file(file), Settings{}) << "unopenable";
}

TEST_F(SettingsFile, SaveWritesTheExactTextAndLoadReadsItBack) {
    // The file holds exactly the serialized text, with no trailing newline added.
    save_settings_file(file, full_settings());
    EXPECT_EQ(slurp(file), serialize_settings(full_settings()).value());
    EXPECT_EQ(load_settings_file(file), full_settings());

    // A shorter record replaces the whole file.
    save_settings_file(file, Settings{});
    // No bytes of the longer earlier record remain.
    EXPECT_EQ(slurp(file), "{}");
}

TEST_F(SettingsFile, UnknownKeysAreGoneAfterTheNextWrite) {
    // Null and unknown members load as unset.
    sandbox.write("settings.json", R"({"firstRunDone": null, "extra": 1})");
    Settings loaded = load_settings_file(file);
    EXPECT_EQ(loaded, Settings{});
    loaded.hide_hint_shown = true;
    save_settings_file(file, loaded);
    // The rewrite keeps only the set field, so "extra" is lost.
    EXPECT_EQ(slurp(file), "{\n  \"hideHintShown\": true\n}");
}

TEST_F(SettingsFile, SaveFailuresAreLoggedNotThrown) {
    std::filesystem::create_directory(file);
    ::testing::internal::CaptureStderr();
    // A directory at the path makes the write fail with "Is a directory".
    save_settings_file(file, full_settings());
    // This one fails at serializing, because install_id is not UTF-8.
    save_settings_file(sandbox / "gone" / "settings.json", Settings{.install_id = "\xFF"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(" Settings opslaan mislukt: Is a directory\n"));
    EXPECT_THAT(err, HasSubstr(" Settings serialiseren mislukt: "));
    // The log file (in the temporary directory until one is recorded) has the same lines.
    EXPECT_THAT(slurp(sandbox / "drukvink.log").value_or(""),
                HasSubstr(" Settings opslaan mislukt: Is a directory\n"));
}

TEST_F(SettingsFile, AWriteThatFailsHalfwayLeavesTheOldSettings) {
    save_settings_file(file, full_settings());
    // A child whose files may not grow past 100 bytes stands in for a disk that fills up (or a
    // process that dies) in the middle of writing.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit small{.rlim_cur = 100, .rlim_max = 100};
        ::setrlimit(RLIMIT_FSIZE, &small);
        ::testing::internal::CaptureStderr();
        // A 5000-byte install id is far past the 100-byte limit.
        save_settings_file(file, Settings{.install_id = std::string(5000, 'a')});
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must end through _exit, not by a signal, for the file checks to mean anything.
    ASSERT_TRUE(WIFEXITED(status));
    // The old record survives and no temporary file is left behind.
    EXPECT_EQ(load_settings_file(file), full_settings());
    EXPECT_FALSE(std::filesystem::exists(sandbox / "settings.json.tmp"));
}

class Migration : public SettingsFile {
protected:
    std::filesystem::path v1 = sandbox / "old" / "tronkveld Drukvink" / "settings.json";

    // Returns whatever migration wrote to stderr, so tests can check its log line or its silence.
    std::string captured_migrate() {
        ::testing::internal::CaptureStderr();
        migrate_v1_settings_file(file, v1);
        return ::testing::internal::GetCapturedStderr();
    }
};

TEST_F(Migration, TakesOverOldFileAndMarksItMigrated) {
    // Besides the kept fields, the old file has migratedFrom "0.9" and an unknown "legacy" member.
    sandbox.write("old/tronkveld Drukvink/settings.json",
                  R"({"installId": "keep-me", "migratedFrom": "0.9", "firstRunDone": true,
                      "autostartWanted": false, "lastVersion": "1.2.3", "legacy": 7})");
    const std::string err = captured_migrate();

    // migratedFrom is overwritten with "1.x", "legacy" is dropped, and the rest keep the fixed
    // order.
    EXPECT_EQ(slurp(file),
              "{\n  \"firstRunDone\": true,\n  \"autostartWanted\": false,\n"
              "  \"migratedFrom\": \"1.x\",\n  \"installId\": \"keep-me\",\n"
              "  \"lastVersion\": \"1.2.3\"\n}");
    EXPECT_THAT(err, HasSubstr(" Instellingen overgenomen van v1: " + v1.string() + "\n"));
    // The old file is neither changed nor removed.
    EXPECT_THAT(slurp(v1).value_or(""), HasSubstr("\"0.9\""));
}

TEST_F(Migration, DoesNothingWhenNewFileExistsWhateverItHolds) {
    sandbox.write("old/tronkveld Drukvink/settings.json", R"({"installId": "old"})");
    sandbox.write("settings.json", "not json at all");
    // Any existing new file, even an invalid one, blocks migration and its log line.
    EXPECT_EQ(captured_migrate(), "");
    EXPECT_EQ(slurp(file), "not json at all");
}

TEST_F(Migration, SilentlySkipsMissingOrUnreadableOldFile) {
    // Each failing source leaves no new file and logs nothing.
    EXPECT_EQ(captured_migrate(), "") << "no old file";
    EXPECT_FALSE(std::filesystem::exists(file));

    sandbox.write("old/tronkveld Drukvink/settings.json", "{\"installId\": ");
    EXPECT_EQ(captured_migrate(), "") << "invalid JSON";
    EXPECT_FALSE(std::filesystem::exists(file));

    std::filesystem::remove(v1);
    std::filesystem::create_directory(v1);
    EXPECT_EQ(captured_migrate(), "") << "directory";
    EXPECT_FALSE(std::filesystem::exists(file));

    // With no old path given, nothing is read or written.
    migrate_v1_settings_file(file, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file)) << "no application-data directory";
}

TEST_F(Migration, LogsTakeoverEvenWhenTheWriteFails) {
    sandbox.write("old/tronkveld Drukvink/settings.json", "{}");
    // The new file's directory does not exist, so the write fails; the takeover line is still
    // logged.
    file = sandbox / "missing-dir" / "settings.json";
    EXPECT_THAT(captured_migrate(), HasSubstr(" Instellingen overgenomen van v1: "));
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace drukvink::settings

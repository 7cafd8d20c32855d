/*
 * Checks how the process configuration is built. An unset, empty or invalid base URL override
 * falls back to the default, and a valid one is kept exactly as given. A config built with no
 * override has fixed fields. The process-wide config reads the environment only once.
 */
#include "config/process_config.h"

#include <gtest/gtest.h>

#include "support/child.h"

namespace drukvink {
namespace {

TEST(ProcessConfig, BaseUrlOverrideIsUsedCharacterForCharacterWhenValid) {
    struct Case {
        std::optional<std::string_view> env;
        std::string expected;
    };
    // Unset, empty and invalid values fall back to the default. Valid values come back byte for
    // byte, including surrounding spaces and non-ASCII bytes.
    const Case cases[] = {
        {std::nullopt, "https://tronkveld.nl"},
        {"", "https://tronkveld.nl"},
        {"\xC3\x28", "https://tronkveld.nl"},  // not UTF-8
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/"},
        {"  http://x ", "  http://x "},
        {"http://h\xC3\xA9.test", "http://h\xC3\xA9.test"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_base_url(c.env), c.expected) << c.env.value_or("<unset>");
    }
}

TEST(ProcessConfig, FixedFieldsAndVersion) {
    const ProcessConfig config = make_process_config(std::nullopt);
    EXPECT_EQ(config.name, "tronkveld");
    EXPECT_EQ(config.upload_path, "/api/print-jobs");
    EXPECT_EQ(config.ipp_port, 6310);
    EXPECT_EQ(config.base_url + config.upload_path, "https://tronkveld.nl/api/print-jobs");
    EXPECT_EQ(app_version(), DRUKVINK_PROJECT_VERSION);
}

TEST(ProcessConfig, ProcessConfigReadsEnvironmentOnceOnFirstUse) {
    // Runs in a child process, so neither setenv nor the cached config reaches other tests. The
    // lambda returns empty text on success, else both values for the failure message.
    DRUKVINK_EXPECT_IN_CHILD([] {
        ::setenv("TRONKVELD_URL", "http://localhost:1/", 1);
        const std::string first = process_config().base_url;
        ::setenv("TRONKVELD_URL", "http://other", 1);
        // The environment changed after the first call, yet the value must stay the same, which
        // shows the config is cached.
        const std::string second = process_config().base_url;
        return first == "http://localhost:1/" && second == first ? std::string()
                                                                 : first + " / " + second;
    });
}

}  // namespace
}  // namespace drukvink

#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace drukvink::test_support {

// Runs `body` in a forked child so it may change process-wide state (the recorded data
// directory, the configuration) without touching other tests. The body returns "" when all
// is well, or a description of what went wrong, which the test failure then shows.
#define DRUKVINK_EXPECT_IN_CHILD(...)                                                     \
    EXPECT_EXIT(                                                                          \
        {                                                                                 \
            const std::string problem = (__VA_ARGS__)();                                  \
            if (!problem.empty()) std::cerr << "CHILD FAILURE: " << problem << std::endl; \
            std::_Exit(problem.empty() ? 0 : 1);                                          \
        },                                                                                \
        ::testing::ExitedWithCode(0), "")

// Runs the statements in a forked child, where process-wide state (the telemetry context, the
// wake channel, the crash hook) may be set without touching other tests. Expectations that
// fail in the child fail the test, each with its file and line.
#define DRUKVINK_IN_CHILD(...)                                                                  \
    DRUKVINK_EXPECT_IN_CHILD([&]() -> std::string {                                             \
        ::testing::TestPartResultArray failures;                                                \
        {                                                                                       \
            ::testing::ScopedFakeTestPartResultReporter reporter(                               \
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &failures); \
            [&]() { __VA_ARGS__; }();                                                           \
        }                                                                                       \
        return ::drukvink::test_support::describe_failures(failures);                           \
    })

// The failed expectations of a child, for the parent's report.
inline std::string describe_failures(const ::testing::TestPartResultArray& results) {
    std::string out;
    for (int i = 0; i < results.size(); ++i) {
        const auto& result = results.GetTestPartResult(i);
        if (result.failed()) {
            out += fmt::format("\n{}:{}: {}", result.file_name() ? result.file_name() : "?",
                               result.line_number(), result.message());
        }
    }
    return out;
}

}  // namespace drukvink::test_support

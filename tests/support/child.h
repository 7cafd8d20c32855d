#pragma once

#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>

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

}  // namespace drukvink::test_support

#include <gtest/gtest.h>

#include "support/xvfb.h"
#include "ui/private_display.h"

namespace drukvink::test_support {
namespace {

// One private X server and one GTK set-up for the whole test process; test listing (ctest's
// discovery) runs no environment, so it starts no server.
class PrivateDisplayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        const auto opened = open_private_display(server_);
        ASSERT_TRUE(opened) << opened.error();
    }

    void TearDown() override {
        close_private_display();
        server_.stop();
    }

private:
    XvfbServer server_;
};

[[maybe_unused]] ::testing::Environment* const kPrivateDisplay =
    ::testing::AddGlobalTestEnvironment(new PrivateDisplayEnvironment);

}  // namespace
}  // namespace drukvink::test_support

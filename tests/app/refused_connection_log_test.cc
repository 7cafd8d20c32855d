/*
 * Checks that `RefusedConnectionLog` logs the first refusal at once and then at most one line per
 * interval. That line reports how many refusals went unlogged in between. With these times the
 * refusals at 1s and 9s are held back, and the one at 10s is logged with a count of 2. That count
 * includes the other uid, so refusals are counted together. The one at 25s is logged with no
 * count.
 */
#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/printer_status.h"
#include "logging/log.h"
#include "support/fake_tools.h"
#include "support/sandbox.h"

namespace drukvink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(RefusedConnectionLog, TheFirstAtOnceThenOneLineAnIntervalCountingTheRest) {
    test_support::TmpSandbox sandbox;
    RefusedConnectionLog refusals;
    // A fixed point on the steady clock, so the test never depends on real time passing.
    const auto start = std::chrono::steady_clock::time_point{} + 1h;
    refusals.refused("uid 1001", start);
    refusals.refused("uid 1001", start + 1s);
    refusals.refused("uid 1002", start + 9s);
    refusals.refused("uid 1001", start + 10s);
    refusals.refused("uid 1001", start + 25s);
    EXPECT_THAT(
        test_support::logged_messages(logging::log_file_path()),
        ElementsAre("Verbinding van een ander account geweigerd (uid 1001)",
                    "Verbinding van een ander account geweigerd (uid 1001); 2 eerdere niet gemeld",
                    "Verbinding van een ander account geweigerd (uid 1001)"));
}

}  // namespace
}  // namespace drukvink

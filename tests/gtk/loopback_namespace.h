#pragma once

#include <string>

namespace drukvink::test_support {

// Empty when this process runs in a network namespace whose only interface is loopback, and
// loopback is up (tests/gtk/loopback_only.sh makes one); otherwise what is wrong, written for
// whoever started the run.
[[nodiscard]] std::string loopback_only_problem();

}  // namespace drukvink::test_support

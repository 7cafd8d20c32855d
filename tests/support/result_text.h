#pragma once

#include <string>

#include "util/result.h"

namespace drukvink::test_support {

// A result as readable text for comparisons, so a failing expectation shows both sides:
// "ok: …" or "error: …".
inline std::string result_text(const Result<std::string>& result) {
    return result ? "ok: " + *result : "error: " + result.error();
}

}  // namespace drukvink::test_support

#pragma once

#include <expected>
#include <string>

namespace drukvink {

// The result of an operation whose failure is a text that is passed on: shown in a dialog,
// written to the log or wrapped in a message of the caller's.
template <typename T>
using Result = std::expected<T, std::string>;

// Spelled out where a failure text is returned, so the reader sees the unexpected branch.
inline std::unexpected<std::string> failure(std::string text) {
    return std::unexpected<std::string>(std::move(text));
}

}  // namespace drukvink

#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "util/child_process.h"
#include "util/result.h"

namespace drukvink {

// Runs a system tool (lpadmin, dpkg-query) to completion, with no time limit. Success carries its
// standard output as UTF-8 (ill-formed bytes replaced by U+FFFD), trimmed of white space. A tool
// that cannot start fails with "{program}: {OS error}"; one that exits non-zero fails with its
// trimmed standard error (at most the last 700 characters, marked with a leading "…"), or
// with "{program} exit {status}" when it wrote nothing there.
// With ChildLocale::C the tool speaks untranslated, so what it says can be told apart by its
// words.
[[nodiscard]] Result<std::string> run_tool(std::string_view program,
                                           const std::vector<std::string>& arguments,
                                           ChildLocale locale = ChildLocale::Inherited);

// Like run_tool, but a tool still running after `limit` is killed and fails with
// "{program}: geen antwoord binnen {seconds} s".
[[nodiscard]] Result<std::string> run_tool_within(std::string_view program,
                                                  const std::vector<std::string>& arguments,
                                                  std::chrono::milliseconds limit);

// The text without leading and trailing Unicode white space; `text` must be well-formed UTF-8.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace drukvink

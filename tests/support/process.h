#pragma once

#include <string>
#include <vector>

namespace drukvink::test_support {

struct CommandResult {
    int exit_code = -1;  // -1 when the command could not be started or did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a program (found on PATH) with the arguments, no shell involved, and waits for it.
[[nodiscard]] CommandResult run_command(const std::vector<std::string>& argv);

}  // namespace drukvink::test_support

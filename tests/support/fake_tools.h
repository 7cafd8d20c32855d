#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drukvink::test_support {

// A directory of stand-in command-line tools, meant to be the whole search path of a test.
// Each tool is a shell script that appends its name and arguments to a shared call log, one
// call per line ("lpadmin|-x|tronkveld"), and then runs its scripted body with the ordinary
// system directories on its own search path.
class FakeTools {
public:
    explicit FakeTools(std::filesystem::path dir);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

    // Writes (or replaces) the tool `name` with the shell commands of `body`.
    void add(std::string_view name, std::string_view body) const;
    void remove(std::string_view name) const;

    // Every recorded call so far, oldest first.
    [[nodiscard]] std::vector<std::string> calls() const;
    void forget_calls() const;

private:
    std::filesystem::path dir_;
    std::filesystem::path call_log_;
};

// The messages of a log file in order, timestamps taken off; a message that spans several
// lines stays one message.
[[nodiscard]] std::vector<std::string> logged_messages(const std::filesystem::path& log_file);

}  // namespace drukvink::test_support

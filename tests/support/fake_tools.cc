/*
 * Writes stub shell scripts into a directory so a test can stand in for external tools; each stub
 * appends its name and arguments to a shared call log before running its body, and calls() reads
 * that log back line by line. logged_messages splits a log file into messages at timestamped
 * lines.
 */
#include "support/fake_tools.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "support/sandbox.h"

namespace drukvink::test_support {

FakeTools::FakeTools(std::filesystem::path dir)
    : dir_(std::move(dir)), call_log_(dir_.parent_path() / (dir_.filename().string() + ".calls")) {
    std::filesystem::create_directories(dir_);
}

void FakeTools::add(std::string_view name, std::string_view body) const {
    const auto file = dir_ / name;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // Each logged line is the name then '|' before each argument, e.g. a call with a and b
        // logs name|a|b; the doubled braces are fmt escapes for a literal shell group.
        out << fmt::format(
            "#!/bin/sh\n"
            "PATH=/usr/bin:/bin\n"
            "{{ printf '%s' '{}'; for a in \"$@\"; do printf '|%s' \"$a\"; done; echo; }} "
            ">> '{}'\n"
            "{}\n",
            name, call_log_.string(), body);
    }
    // The stub must be executable for the program to run it.
    std::filesystem::permissions(file, std::filesystem::perms::owner_all |
                                           std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
}

void FakeTools::remove(std::string_view name) const {
    std::filesystem::remove(dir_ / name);
}

std::vector<std::string> FakeTools::calls() const {
    std::vector<std::string> calls;
    std::istringstream in(slurp(call_log_).value_or(""));
    for (std::string line; std::getline(in, line);) {
        calls.push_back(line);
    }
    return calls;
}

void FakeTools::forget_calls() const {
    std::error_code ignored;
    std::filesystem::remove(call_log_, ignored);
}

std::vector<std::string> logged_messages(const std::filesystem::path& log_file) {
    // The stamp is 24 characters plus a space, which is why substr(25) keeps just the message
    // text.
    static const std::regex stamp("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z ");
    std::vector<std::string> messages;
    std::istringstream in(slurp(log_file).value_or(""));
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, stamp)) {
            messages.push_back(line.substr(25));
        } else if (!messages.empty()) {
            messages.back() += "\n" + line;
        }
    }
    return messages;
}

}  // namespace drukvink::test_support

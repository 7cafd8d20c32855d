/*
 * Gives each test a unique temporary directory made with mkdtemp and removed on destruction. It
 * also provides helpers to write files into it, to read files whole, and to change an environment
 * variable for a scope. ScopedEnv records the prior value when built and restores or unsets it
 * when destroyed. Nested ScopedEnv objects on the same variable therefore undo correctly only in
 * reverse order.
 */
#include "support/sandbox.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace drukvink::test_support {

Sandbox::Sandbox() {
    // mkdtemp rewrites the six X's in place, so it needs the string's writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "drukvink-test-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

Sandbox::~Sandbox() {
    // Tests may leave read-only directories behind; make everything removable first.
    std::error_code ignored;
    // The error_code overloads keep the destructor from throwing. Permissions are added before the
    // iterator descends, so an unreadable directory is made readable before it is entered.
    // nofollow leaves the targets of symbolic links alone.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        std::filesystem::permissions(
            it->path(), std::filesystem::perms::owner_all,
            std::filesystem::perm_options::add | std::filesystem::perm_options::nofollow, ignored);
    }
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path Sandbox::write(std::string_view name, std::string_view content) const {
    const auto file = path_ / name;
    write_file(file, content);
    return file;
}

void Sandbox::write_file(const std::filesystem::path& file, std::string_view content) {
    // create_directories has no error_code here, so a failure throws.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // An unset variable leaves saved_ empty, so the destructor unsets it rather than setting it to
    // an empty value.
    if (const char* old = std::getenv(name_.c_str())) {
        saved_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (saved_) {
        ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

std::optional<std::string> slurp(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    // Streaming rdbuf copies the whole file, binary bytes included.
    content << in.rdbuf();
    return content.str();
}

}  // namespace drukvink::test_support

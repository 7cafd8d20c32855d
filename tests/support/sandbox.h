#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace drukvink::test_support {

// A fresh directory under the system's temporary directory, removed with everything in it
// when the sandbox goes.
class Sandbox {
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
        return path_ / name;
    }

    // Writes a file (creating parent directories) and returns its path.
    std::filesystem::path write(std::string_view name, std::string_view content) const;
    static void write_file(const std::filesystem::path& file, std::string_view content);

private:
    std::filesystem::path path_;
};

// Sets or unsets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

// A sandbox that is also $TMPDIR while it lives: what the code under test puts in the
// temporary directory (logs without a data directory, spool files, queues) lands in it. There
// is no private runtime directory meanwhile, so spool files land here too, whatever desktop the
// tests run on.
class TmpSandbox : public Sandbox {
public:
    TmpSandbox()
        : tmpdir_("TMPDIR", path().string()), runtime_dir_("XDG_RUNTIME_DIR", std::nullopt) {}

private:
    ScopedEnv tmpdir_;
    ScopedEnv runtime_dir_;
};

// The whole content of a file, or nullopt when it cannot be read.
[[nodiscard]] std::optional<std::string> slurp(const std::filesystem::path& file);

}  // namespace drukvink::test_support

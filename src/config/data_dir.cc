/*
 * Picks where the program keeps its data and where it spools, from XDG variables, $HOME or the
 * user database, falling back to the temp directory. init_data_dir resolves the data directory
 * once, creates it and publishes its path through an atomic pointer; until then, data_dir answers
 * the temp directory. When there is no user data home, the path under the temp directory is
 * claimed as a directory only its owner can use, or a fresh mkdtemp sibling is made instead.
 */
#include "config/data_dir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/process_config.h"

namespace drukvink::config {
namespace {

// Set once and never freed: readers on any thread, the crash handler included, load it
// without taking a lock.
std::atomic<const std::filesystem::path*> g_recorded_dir{nullptr};

std::optional<std::string_view> nonempty_env(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the program sets the environment
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        return std::nullopt;
    }
    return std::string_view(value);
}

std::optional<std::filesystem::path> home_dir() {
    if (auto home = nonempty_env("HOME")) {
        return std::filesystem::path(*home);
    }
    // No $HOME: ask the user database, as a login shell would.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it sets no limit; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::filesystem::path system_temp_dir() {
    if (auto tmp = nonempty_env("TMPDIR")) {
        return std::filesystem::path(*tmp);
    }
    return "/tmp";
}

bool is_private_directory(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 &&
           ::access(path.c_str(), W_OK | X_OK) == 0;
}

std::optional<std::filesystem::path> private_runtime_dir() {
    const auto runtime = nonempty_env("XDG_RUNTIME_DIR");
    // A relative value is ignored, as with XDG_DATA_HOME below.
    if (!runtime || !runtime->starts_with('/')) {
        return std::nullopt;
    }
    // Followed when it is a link (some systems link it), then checked as the directory it is.
    std::error_code ec;
    const auto path = std::filesystem::canonical(std::string(*runtime), ec);
    if (ec || !is_private_directory(path)) {
        return std::nullopt;
    }
    // The check is made on the resolved target, but the value as set is what is returned.
    return std::filesystem::path(std::string(*runtime));
}

std::filesystem::path spool_parent_dir() {
    return private_runtime_dir().value_or(system_temp_dir());
}

std::optional<std::filesystem::path> user_data_home() {
    if (auto xdg = nonempty_env("XDG_DATA_HOME"); xdg && xdg->starts_with('/')) {
        return std::filesystem::path(*xdg);
    }
    if (auto home = home_dir()) {
        return *home / ".local" / "share";
    }
    return std::nullopt;
}

std::filesystem::path resolve_data_dir() {
    if (auto base = user_data_home()) {
        return *base / kBundleId;
    }
    return system_temp_dir() / "tronkveld-drukvink";
}

std::filesystem::path claim_private_directory(const std::filesystem::path& wanted) {
    ::mkdir(wanted.c_str(), 0700);
    struct stat info {};
    if (::lstat(wanted.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == ::geteuid()) {
        ::chmod(wanted.c_str(), 0700);
    }
    if (is_private_directory(wanted)) {
        return wanted;
    }
    // When wanted is not private (another user's, a link, or open to group or others), a fresh
    // unique sibling named from wanted plus six random characters is made.
    std::string pattern = wanted.string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) {
        return pattern;
    }
    return "/dev/null/tronkveld-drukvink";
}

bool data_dir_recorded() {
    return g_recorded_dir.load(std::memory_order_acquire) != nullptr;
}

void init_data_dir() {
    if (g_recorded_dir.load(std::memory_order_acquire) != nullptr) {
        return;
    }
    auto* dir = new std::filesystem::path(
        user_data_home() ? resolve_data_dir() : claim_private_directory(resolve_data_dir()));
    std::error_code ignored;
    // Errors are ignored: the path is recorded even if it could not be created.
    std::filesystem::create_directories(*dir, ignored);
    const std::filesystem::path* expected = nullptr;
    // If two threads race, the loser frees its own copy; the recorded pointer is never freed, so
    // readers may hold it indefinitely.
    if (!g_recorded_dir.compare_exchange_strong(expected, dir, std::memory_order_acq_rel)) {
        delete dir;  // another thread recorded first; its path stands
    }
}

std::filesystem::path data_dir() {
    if (const auto* dir = g_recorded_dir.load(std::memory_order_acquire)) {
        return *dir;
    }
    return system_temp_dir();
}

}  // namespace drukvink::config

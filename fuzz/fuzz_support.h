#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace drukvink::fuzz {

// A broken promise of the code under test: report it and abort, so libFuzzer keeps the input
// as a crash.
[[noreturn]] inline void fail(std::string_view what) {
    (void)std::fprintf(stderr, "broken invariant: %.*s\n", static_cast<int>(what.size()),
                       what.data());
    std::abort();
}

inline void require(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Points TMPDIR at a fresh directory of this process for the rest of its life, so spool
// directories land there; removed again when the process exits normally. It is made in memory
// when it can be: the queue rewrite syncs its file, which costs milliseconds on a disk.
inline const std::filesystem::path& private_temp_dir() {
    static const std::filesystem::path dir = [] {
        const std::filesystem::path base = ::access("/dev/shm", W_OK) == 0
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string pattern = base / "drukvink-fuzz-XXXXXX";
        require(::mkdtemp(pattern.data()) != nullptr, "a private temporary directory");
        require(::setenv("TMPDIR", pattern.c_str(), 1) == 0, "TMPDIR can be set");
        return std::filesystem::path(pattern);
    }();
    // Registered once the path exists, so it runs at exit before the path is destroyed.
    static const int cleanup = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    });
    (void)cleanup;
    return dir;
}

// Regular files anywhere under the directory.
inline std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) files.push_back(entry.path());
    }
    return files;
}

// Several requests in one input: the parts between separators, in order. An input without a
// separator is one request.
inline constexpr std::string_view kRequestSeparator = "\n--next-request--\n";

inline std::vector<std::string_view> split_requests(std::string_view input) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = input.find(kRequestSeparator);
        parts.push_back(input.substr(0, at));
        if (at == std::string_view::npos) return parts;
        input.remove_prefix(at + kRequestSeparator.size());
    }
}

}  // namespace drukvink::fuzz

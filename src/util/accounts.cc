/*
 * Looks up password-database entries by user id or by login name through the reentrant getpw*_r
 * calls. Both lookups share one retry loop that doubles the buffer whenever an entry's strings do
 * not fit, and each copies the wanted field out before its buffer goes.
 */
#include "util/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace drukvink {
namespace {

// Room for one password entry's strings; grown when the database needs more.
std::vector<char> entry_buffer() {
    // sysconf returns -1 when there is no fixed limit, and 4096 bytes is used then.
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
}

template <typename Lookup>
std::optional<passwd> look_up(Lookup lookup, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the buffer is too small. Starting from 4096, the size doubles up to 1 MiB,
        // and an ERANGE at that size ends the search as no entry.
        if (error == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A zero result with a null found pointer means no such account.
        if (error != 0 || found == nullptr) return std::nullopt;
        // The entry's strings point into the buffer, so the buffer must outlive every use of them.
        return entry;
    }
}

}  // namespace

std::optional<std::string> account_name(uid_t uid) {
    auto buffer = entry_buffer();
    const auto entry = look_up([uid](passwd* e, char* b, std::size_t n,
                                     passwd** r) { return ::getpwuid_r(uid, e, b, n, r); },
                               buffer);
    if (!entry || entry->pw_name == nullptr) return std::nullopt;
    return std::string(entry->pw_name);
}

std::optional<uid_t> account_id(std::string_view name) {
    const std::string key(name);
    auto buffer = entry_buffer();
    const auto entry = look_up([&key](passwd* e, char* b, std::size_t n,
                                      passwd** r) { return ::getpwnam_r(key.c_str(), e, b, n, r); },
                               buffer);
    if (!entry) return std::nullopt;
    return entry->pw_uid;
}

}  // namespace drukvink

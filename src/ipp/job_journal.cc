/*
 * Keeps the journal as a JSON object with "lastJobId", "unfinished" and "printSystemJobs",
 * rewritten whole on every change that matters. read checks each field on its own and drops what
 * does not fit, so a damaged file yields whatever valid parts it still has. The constructor,
 * numbered, started and finished all take mutex_ before changing the fields, and write_locked runs
 * under that same lock, so concurrent workers never interleave two writes.
 */
#include "ipp/job_journal.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "util/file_io.h"

namespace drukvink::ipp {
namespace {

// Passed to read_file as its size cap; the journal only ever holds a handful of ids.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Sorts, then erases the duplicate tail, so {3, 1, 3} becomes {1, 3}; this is what makes the
// "ascending" lists of Previous hold.
template <typename T>
void sort_unique(std::vector<T>& values) {
    std::ranges::sort(values);
    const auto [first, last] = std::ranges::unique(values);
    values.erase(first, last);
}

}  // namespace

JobJournal::Previous JobJournal::read(const std::filesystem::path& path) {
    const auto text = read_file(path, kMaxFileBytes);
    if (!text) {
        return {};
    }
    // With exceptions off, malformed text parses to a discarded value, which is not an object, so
    // it yields an empty Previous.
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) {
        return {};
    }
    Previous previous;
    const auto last = json.find("lastJobId");
    // The range is checked before narrowing, so 2^32 is rejected rather than truncated to 0.
    if (last != json.end() && last->is_number_unsigned() &&
        last->get<std::uint64_t>() <= UINT32_MAX) {
        previous.last_job_id = last->get<std::uint32_t>();
    }
    const auto unfinished = json.find("unfinished");
    if (unfinished != json.end() && unfinished->is_array()) {
        for (const auto& id : *unfinished) {
            // Only ids from 1 to last_job_id count: with lastJobId 7, [9, 3, 3, 0] becomes [3].
            // With no valid lastJobId, every entry is dropped.
            if (id.is_number_unsigned() && id.get<std::uint64_t>() <= previous.last_job_id &&
                id.get<std::uint64_t>() > 0) {
                previous.unfinished.push_back(id.get<std::uint32_t>());
            }
        }
    }
    sort_unique(previous.unfinished);
    const auto senders = json.find("printSystemJobs");
    if (senders != json.end() && senders->is_array()) {
        for (const auto& id : *senders) {
            // Print system ids must lie in 1..INT32_MAX; zero, negatives and larger values are
            // dropped.
            if (id.is_number_integer() && id.get<std::int64_t>() > 0 &&
                id.get<std::int64_t>() <= INT32_MAX) {
                previous.print_system_jobs.push_back(id.get<int>());
            }
        }
    }
    sort_unique(previous.print_system_jobs);
    return previous;
}

JobJournal::JobJournal(std::filesystem::path path, std::uint32_t last_job_id)
    : path_(std::move(path)), last_job_id_(last_job_id) {
    std::lock_guard lock(mutex_);
    // Overwrites the previous run's file at once, keeping only the last id.
    write_locked();
}

void JobJournal::numbered(std::uint32_t job_id) {
    std::lock_guard lock(mutex_);
    // Only raises the id, so ids reported out of order never lower it and cause no write.
    if (job_id > last_job_id_) {
        last_job_id_ = job_id;
        write_locked();
    }
}

void JobJournal::started(std::uint32_t job_id, std::vector<int> print_system_jobs) {
    std::lock_guard lock(mutex_);
    last_job_id_ = std::max(last_job_id_, job_id);
    // A second start for the same id replaces its list of print system jobs.
    unfinished_[job_id] = std::move(print_system_jobs);
    write_locked();
}

void JobJournal::finished(std::uint32_t job_id) {
    std::lock_guard lock(mutex_);
    // A job that was never started, or was already finished, causes no write.
    if (unfinished_.erase(job_id) > 0) {
        write_locked();
    }
}

void JobJournal::write_locked() const {
    std::vector<std::uint32_t> unfinished;
    std::vector<int> senders;
    // The map is ordered, so unfinished comes out ascending; senders are simply concatenated and
    // may repeat, which read removes.
    for (const auto& [job_id, print_system_jobs] : unfinished_) {
        unfinished.push_back(job_id);
        senders.insert(senders.end(), print_system_jobs.begin(), print_system_jobs.end());
    }
    const nlohmann::json json{
        {"lastJobId", last_job_id_}, {"printSystemJobs", senders}, {"unfinished", unfinished}};
    // Renamed into place whole, so a reader never meets half a file. Not synced to the disk: it
    // has to outlive the process, not the machine, and a print should not wait for a disk
    // flush. A journal that cannot be written costs only the notice after a crash.
    auto temp = path_;
    temp += ".tmp";
    if (write_file(temp, json.dump())) {
        std::error_code ignored;
        std::filesystem::rename(temp, path_, ignored);
    }
}

}  // namespace drukvink::ipp

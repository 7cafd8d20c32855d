#include "ipp/job_journal.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "util/file_io.h"

namespace drukvink::ipp {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

}  // namespace

JobJournal::Previous JobJournal::read(const std::filesystem::path& path) {
    const auto text = read_file(path, kMaxFileBytes);
    if (!text) {
        return {};
    }
    const auto json = nlohmann::json::parse(*text, nullptr, false);
    if (!json.is_object()) {
        return {};
    }
    Previous previous;
    const auto last = json.find("lastJobId");
    if (last != json.end() && last->is_number_unsigned() &&
        last->get<std::uint64_t>() <= UINT32_MAX) {
        previous.last_job_id = last->get<std::uint32_t>();
    }
    const auto unfinished = json.find("unfinished");
    if (unfinished != json.end() && unfinished->is_array()) {
        for (const auto& id : *unfinished) {
            if (id.is_number_unsigned() && id.get<std::uint64_t>() <= previous.last_job_id &&
                id.get<std::uint64_t>() > 0) {
                previous.unfinished.push_back(id.get<std::uint32_t>());
            }
        }
    }
    std::ranges::sort(previous.unfinished);
    const auto [first, last_unique] = std::ranges::unique(previous.unfinished);
    previous.unfinished.erase(first, last_unique);
    return previous;
}

JobJournal::JobJournal(std::filesystem::path path, std::uint32_t last_job_id)
    : path_(std::move(path)), last_job_id_(last_job_id) {}

void JobJournal::started(std::uint32_t job_id) {
    std::lock_guard lock(mutex_);
    last_job_id_ = std::max(last_job_id_, job_id);
    unfinished_.insert(job_id);
    write_locked();
}

void JobJournal::finished(std::uint32_t job_id) {
    std::lock_guard lock(mutex_);
    if (unfinished_.erase(job_id) > 0) {
        write_locked();
    }
}

void JobJournal::write_locked() const {
    const nlohmann::json json{
        {"lastJobId", last_job_id_},
        {"unfinished", std::vector<std::uint32_t>(unfinished_.begin(), unfinished_.end())}};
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

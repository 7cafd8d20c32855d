#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace drukvink::ipp {

// The print jobs of this run that are under way, kept in a small file. A run that ends in the
// middle of a job (killed, crashed, the computer switched off) loses that job's document; the
// next run reads the file to tell the user, to report those jobs aborted when the print system
// asks after them, and to carry on numbering after them, so an id the print system still holds
// from the earlier run never names a job of this one.
class JobJournal {
public:
    struct Previous {
        std::uint32_t last_job_id = 0;
        std::vector<std::uint32_t> unfinished;  // ascending
    };

    // What the previous run left; nothing when there is no file or it cannot be read.
    [[nodiscard]] static Previous read(const std::filesystem::path& path);

    // Ids this journal hands out follow `last_job_id`; the file is first written when a job
    // starts.
    JobJournal(std::filesystem::path path, std::uint32_t last_job_id);

    void started(std::uint32_t job_id);
    void finished(std::uint32_t job_id);

private:
    void write_locked() const;

    const std::filesystem::path path_;
    std::mutex mutex_;
    std::uint32_t last_job_id_;
    std::set<std::uint32_t> unfinished_;
};

}  // namespace drukvink::ipp

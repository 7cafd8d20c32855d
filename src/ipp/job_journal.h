#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace drukvink::ipp {

// The print jobs of this run that are under way, kept in a small file. A run that ends in the
// middle of a job (killed, crashed, stopped during its upload, the computer switched off) loses
// that job's document; the next run reads the file to tell the user, to have the print system
// end the jobs it was sending for them, to report those jobs aborted when the print system asks
// after them, and to carry on numbering after them, so an id the print system still holds from
// the earlier run never names a job of this one.
//
// A job counts as under way from the moment its whole document is handed off; a job that was
// opened but never got its document, or one the program printed to itself, is nobody's print.
class JobJournal {
public:
    struct Previous {
        std::uint32_t last_job_id = 0;
        std::vector<std::uint32_t> unfinished;  // ascending
        // The print system's ids of the jobs it was sending us for the unfinished ones.
        std::vector<int> print_system_jobs;  // ascending
    };

    // What the previous run left; nothing when there is no file or it cannot be read.
    [[nodiscard]] static Previous read(const std::filesystem::path& path);

    // Ids this journal hands out follow `last_job_id`. The file is written at once, without
    // the previous run's unfinished jobs: they are told of once, at this start.
    JobJournal(std::filesystem::path path, std::uint32_t last_job_id);

    // An id has been handed out.
    void numbered(std::uint32_t job_id);
    // The job's document is being handed off; `print_system_jobs` are the print system's ids of
    // the jobs it is sending us at that moment.
    void started(std::uint32_t job_id, std::vector<int> print_system_jobs);
    void finished(std::uint32_t job_id);

private:
    void write_locked() const;

    const std::filesystem::path path_;
    std::mutex mutex_;
    std::uint32_t last_job_id_;
    std::map<std::uint32_t, std::vector<int>> unfinished_;
};

}  // namespace drukvink::ipp

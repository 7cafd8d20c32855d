#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipp/job_journal.h"

namespace drukvink::ipp {

// IPP job-state values and the reason each is reported with.
namespace job_state {
inline constexpr std::int32_t kPending = 3;
inline constexpr std::int32_t kProcessing = 5;
inline constexpr std::int32_t kCanceled = 7;
inline constexpr std::int32_t kAborted = 8;
inline constexpr std::int32_t kCompleted = 9;
}  // namespace job_state

[[nodiscard]] std::string_view job_state_reason(std::int32_t state);

// Job ids, the documents of jobs still being sent, and the final states of finished jobs.
// Each map has its own lock; no method holds one while taking the other.
class JobTable {
public:
    // Carries on from what the previous run left: ids follow its last one, and its unfinished
    // jobs are recorded aborted. From then on the journal learns of every job that starts and
    // ends. Called before the first request.
    void resume(const JobJournal::Previous& previous, std::unique_ptr<JobJournal> journal);

    // The next id, starting at 1 (or after the previous run's); never handed out twice.
    [[nodiscard]] std::uint32_t take_job_id();

    // The job's whole document is being handed off: from now until its state is recorded it
    // is under way, also for the next run should this one end first. `print_system_jobs` are
    // the print system's ids of the jobs it is sending us.
    void hand_off_started(std::uint32_t job_id, std::vector<int> print_system_jobs);

    // Opens the job with an empty document, replacing any document held under its id.
    void open_job(std::uint32_t job_id);

    enum class Append { Added, TooLarge, NoRoom };

    // Adds bytes to the job's document, opening the job when it is not open. When the document
    // would grow past `max_bytes` (TooLarge), or the open jobs together past their budget
    // (NoRoom), the job is removed instead.
    [[nodiscard]] Append append_document(std::uint32_t job_id, std::string_view bytes,
                                         std::size_t max_bytes);

    // What open jobs may hold together, and how long one may wait for its next document.
    void set_limits(std::size_t budget_bytes, std::chrono::milliseconds idle_limit);

    // Removes the open jobs that have waited longer than the idle limit, answering their ids.
    [[nodiscard]] std::vector<std::uint32_t> take_expired();

    // Removes the job, answering its document; none when the job was not open.
    std::optional<std::string> close_job(std::uint32_t job_id);

    [[nodiscard]] bool is_open(std::uint32_t job_id);

    // The id of the only open job; none when zero or several are open.
    [[nodiscard]] std::optional<std::uint32_t> only_open_job();

    // Records a job's final state; the one way a job ends. A table that already holds more
    // than 256 states is emptied first.
    void record_job_state(std::uint32_t job_id, std::int32_t state);

    // A hand-off cut off because the program is stopping: the job ends aborted for this run's
    // clients, but stays under way in the journal, so the next run tells the user of it.
    void record_interrupted(std::uint32_t job_id);

    [[nodiscard]] std::optional<std::int32_t> recorded_state(std::uint32_t job_id);

    // Together, open jobs hold at most four documents: as many as the four IPv4 workers can be
    // finishing at once, so prints that arrive together all fit, and a client that opens job
    // after job without finishing them cannot make the program grow past it.
    static constexpr std::size_t kOpenJobsBudget = 4 * std::size_t{26'214'400};
    // A job whose client has not sent a document for this long has been given up.
    static constexpr std::chrono::minutes kIdleLimit{5};

private:
    struct OpenJob {
        std::string document;
        std::chrono::steady_clock::time_point touched;
    };
    static constexpr std::size_t kMaxRecordedStates = 256;

    void store_state(std::uint32_t job_id, std::int32_t state);

    std::atomic<std::uint32_t> next_job_id_{1};
    std::unique_ptr<JobJournal> journal_;
    std::mutex open_mutex_;
    std::map<std::uint32_t, OpenJob> open_jobs_;
    std::size_t open_bytes_ = 0;  // what the open jobs hold together
    std::size_t budget_bytes_ = kOpenJobsBudget;
    std::chrono::milliseconds idle_limit_ = kIdleLimit;
    std::mutex states_mutex_;
    std::unordered_map<std::uint32_t, std::int32_t> job_states_;
};

}  // namespace drukvink::ipp

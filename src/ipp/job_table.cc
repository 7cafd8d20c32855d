/*
 * Numbers jobs, holds the documents of open jobs in memory under a shared byte budget, and
 * remembers the final states of jobs. open_mutex_ guards the open jobs and their byte count, while
 * states_mutex_ guards the recorded states. The journal is told when an id is handed out, when a
 * hand-off starts and when a job finishes. journal_ is read without a lock, so resume has to
 * happen before concurrent use; start_ipp_service calls it before any worker starts.
 */
#include "ipp/job_table.h"

namespace drukvink::ipp {

std::string_view job_state_reason(std::int32_t state) {
    switch (state) {
        case job_state::kPending:
            return "job-incoming";
        case job_state::kProcessing:
            return "job-printing";
        case job_state::kCanceled:
            return "job-canceled-by-user";
        case job_state::kAborted:
            return "aborted-by-system";
        // Completed, and any state not listed above.
        default:
            return "job-completed-successfully";
    }
}

void JobTable::resume(const JobJournal::Previous& previous, std::unique_ptr<JobJournal> journal) {
    // Ids stay well inside the signed range that print systems store them in.
    constexpr std::uint32_t kLastId = 1'000'000'000;
    // The previous last id 41 gives 42; at 1'000'000'000 or above, numbering wraps back to 1.
    next_job_id_ = previous.last_job_id < kLastId ? previous.last_job_id + 1 : 1;
    for (const std::uint32_t job_id : previous.unfinished) {
        // Earlier unfinished jobs answer as aborted. store_state does not touch the journal, so
        // the new file does not list them.
        store_state(job_id, job_state::kAborted);
    }
    journal_ = std::move(journal);
}

std::uint32_t JobTable::take_job_id() {
    // The atomic increment gives each concurrent caller a distinct id without taking a lock.
    const std::uint32_t job_id = next_job_id_.fetch_add(1);
    if (journal_) {
        journal_->numbered(job_id);
    }
    return job_id;
}

void JobTable::hand_off_started(std::uint32_t job_id, std::vector<int> print_system_jobs) {
    if (journal_) {
        journal_->started(job_id, std::move(print_system_jobs));
    }
}

void JobTable::set_limits(std::size_t budget_bytes, std::chrono::milliseconds idle_limit) {
    std::lock_guard lock(open_mutex_);
    budget_bytes_ = budget_bytes;
    idle_limit_ = idle_limit;
}

void JobTable::open_job(std::uint32_t job_id) {
    std::lock_guard lock(open_mutex_);
    OpenJob& job = open_jobs_[job_id];
    // Reopening a job drops its old bytes from the budget, and the swap releases the string's
    // capacity, not only its contents.
    open_bytes_ -= job.document.size();
    std::string().swap(job.document);
    job.touched = std::chrono::steady_clock::now();
}

JobTable::Append JobTable::append_document(std::uint32_t job_id, std::string_view bytes,
                                           std::size_t max_bytes) {
    std::lock_guard lock(open_mutex_);
    OpenJob& job = open_jobs_[job_id];
    // The per-job cap is checked before the shared budget. With a budget of 100, 90 bytes open, a
    // 40-byte document and 20 new bytes, a cap of 50 gives TooLarge, while a cap of 100 gives
    // NoRoom. In either case the job is dropped and its bytes are freed.
    const auto outcome = job.document.size() + bytes.size() > max_bytes ? Append::TooLarge
                         : open_bytes_ + bytes.size() > budget_bytes_   ? Append::NoRoom
                                                                        : Append::Added;
    if (outcome != Append::Added) {
        open_bytes_ -= job.document.size();
        open_jobs_.erase(job_id);
        return outcome;
    }
    job.document.append(bytes);
    job.touched = std::chrono::steady_clock::now();
    open_bytes_ += bytes.size();
    return outcome;
}

std::optional<std::string> JobTable::close_job(std::uint32_t job_id) {
    std::lock_guard lock(open_mutex_);
    const auto it = open_jobs_.find(job_id);
    if (it == open_jobs_.end()) {
        return std::nullopt;
    }
    // The document is moved out rather than copied; its size still comes off the shared count.
    std::string document = std::move(it->second.document);
    open_bytes_ -= document.size();
    open_jobs_.erase(it);
    return document;
}

std::vector<std::uint32_t> JobTable::take_expired() {
    std::lock_guard lock(open_mutex_);
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::uint32_t> expired;
    for (auto it = open_jobs_.begin(); it != open_jobs_.end();) {
        // Jobs idle for longer than idle_limit_ are removed and returned for the caller to end.
        if (now - it->second.touched > idle_limit_) {
            expired.push_back(it->first);
            open_bytes_ -= it->second.document.size();
            it = open_jobs_.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

bool JobTable::is_open(std::uint32_t job_id) {
    std::lock_guard lock(open_mutex_);
    return open_jobs_.contains(job_id);
}

std::optional<std::uint32_t> JobTable::only_open_job() {
    std::lock_guard lock(open_mutex_);
    // Answers only when exactly one job is open, since otherwise the choice would be ambiguous.
    if (open_jobs_.size() != 1) {
        return std::nullopt;
    }
    return open_jobs_.begin()->first;
}

void JobTable::record_job_state(std::uint32_t job_id, std::int32_t state) {
    store_state(job_id, state);
    if (journal_) {
        // Finished in the journal here, unlike record_interrupted, which leaves the job unfinished
        // so the next run reports it.
        journal_->finished(job_id);
    }
}

void JobTable::record_interrupted(std::uint32_t job_id) {
    store_state(job_id, job_state::kAborted);
}

void JobTable::store_state(std::uint32_t job_id, std::int32_t state) {
    std::lock_guard lock(states_mutex_);
    // Past the limit, every remembered state is forgotten at once, then the new one is stored;
    // this bounds memory at the cost of older jobs becoming unknown.
    if (job_states_.size() > kMaxRecordedStates) {
        job_states_.clear();
    }
    job_states_[job_id] = state;
}

std::optional<std::int32_t> JobTable::recorded_state(std::uint32_t job_id) {
    std::lock_guard lock(states_mutex_);
    const auto it = job_states_.find(job_id);
    // An id never recorded, or one forgotten in a clear, gives nullopt.
    return it == job_states_.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
}

}  // namespace drukvink::ipp

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// libcups's own names for its types, declared here so that its header stays out of ours.
// NOLINTBEGIN(bugprone-reserved-identifier)
typedef struct _http_s http_t;
typedef struct _ipp_s ipp_t;
// NOLINTEND(bugprone-reserved-identifier)

namespace drukvink::registration {

// IPP job states as the print system reports them.
namespace cups_job_state {
inline constexpr int kPending = 3;
inline constexpr int kHeld = 4;
inline constexpr int kProcessing = 5;
inline constexpr int kStopped = 6;
inline constexpr int kCanceled = 7;
}  // namespace cups_job_state

// A printer for a temporary queue (see CupsConnection::create_local_printer).
struct LocalPrinter {
    std::string name;
    std::string device_uri;  // ipp:// or ipps://
    std::string info;
    std::string location;
};

// Whose jobs a listing holds.
enum class WhoseJobs : std::uint8_t {
    All,
    Mine,  // the jobs of the account this process runs as
};

struct CupsJob {
    int id = 0;
    int state = 0;
};

// A connection to the print system's scheduler: the one CUPS_SERVER (or the system's client
// configuration) names, by default its local socket. Every exchange has a deadline, so a
// scheduler that stops answering holds no caller for long.
class CupsConnection {
public:
    [[nodiscard]] static Result<CupsConnection> open(std::chrono::milliseconds deadline);

    // The jobs of the queue that have not ended yet (pending, held, processing, stopped).
    [[nodiscard]] Result<std::vector<CupsJob>> active_jobs(const std::string& queue,
                                                           WhoseJobs whose);

    // Cancels one job; the failure is the scheduler's own text.
    [[nodiscard]] Result<void> cancel_job(const std::string& queue, int job_id);

    // Removes a job that has ended from the scheduler's history, files and all.
    [[nodiscard]] Result<void> purge_job(const std::string& queue, int job_id);

    // The job's state (IPP job-state); 0 when the scheduler does not say.
    [[nodiscard]] Result<int> job_state(int job_id);

    // Asks the scheduler to make a temporary queue for an IPP printer, which any local
    // account may do (CUPS-Create-Local-Printer). The scheduler builds the queue's driver from
    // the printer's own attributes afterwards, and drops the queue again once it has been
    // idle for a while (a minute in CUPS 2.4.2). A queue of that name that already exists is
    // left as it is, and is no failure.
    [[nodiscard]] Result<void> create_local_printer(const LocalPrinter& printer);

    // What the scheduler says about a queue that is there.
    struct QueueFacts {
        bool temporary = false;  // made with create_local_printer
        // The accounts allowed to print to it; empty when every account may.
        std::vector<std::string> allowed_users;
        // The scheduler's policy for the queue's operations (printer-op-policy).
        std::string op_policy;
        // When the queue's state last changed, and the scheduler's clock now (seconds since
        // the epoch): a temporary queue is dropped once the first is long enough past.
        long state_changed = 0;
        long now = 0;
    };
    [[nodiscard]] Result<QueueFacts> queue_facts(const std::string& queue);

    // Sends a document to the queue as it is, past every filter; answers the job's id.
    [[nodiscard]] Result<int> print_raw(const std::string& queue, const std::string& title,
                                        std::string_view document);

private:
    struct Close {
        void operator()(http_t* http) const;
    };
    CupsConnection(std::string server, std::unique_ptr<http_t, Close> http)
        : server_(std::move(server)), http_(std::move(http)) {}
    [[nodiscard]] std::string last_error() const;
    struct DeleteIpp {
        void operator()(ipp_t* message) const;
    };
    using IppResponse = std::unique_ptr<ipp_t, DeleteIpp>;
    // Sends the request, which it takes, and answers the scheduler's response or its refusal.
    [[nodiscard]] Result<IppResponse> exchange(ipp_t* request);
    // The printer URI by which this scheduler knows the queue.
    [[nodiscard]] static std::string queue_uri(const std::string& queue);

    std::string server_;
    std::unique_ptr<http_t, Close> http_;
};

// While it lives, this thread's requests to the scheduler name `user` as the requesting user
// (libcups keeps the name per thread); then the account's own name again.
class ScopedCupsUser {
public:
    explicit ScopedCupsUser(const std::string& user);
    ~ScopedCupsUser();
    ScopedCupsUser(const ScopedCupsUser&) = delete;
    ScopedCupsUser& operator=(const ScopedCupsUser&) = delete;
};

}  // namespace drukvink::registration

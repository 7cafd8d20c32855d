#include "registration/cups_jobs.h"

#include <cups/cups.h>
#include <fmt/format.h>

#include "util/file_io.h"

namespace drukvink::registration {

void CupsConnection::Close::operator()(http_t* http) const {
    httpClose(http);
}

Result<CupsConnection> CupsConnection::open(std::chrono::milliseconds deadline) {
    // The library keeps the scheduler it found first for the thread; look again, so the
    // environment of the moment counts.
    cupsSetServer(nullptr);
    const std::string server = cupsServer();
    http_t* http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(deadline.count()), nullptr);
    if (http == nullptr) {
        return failure(fmt::format("{}: {}", server, cupsLastErrorString()));
    }
    // Without a callback a timed-out exchange fails instead of waiting on.
    httpSetTimeout(http, std::chrono::duration<double>(deadline).count(), nullptr, nullptr);
    return CupsConnection(server, std::unique_ptr<http_t, Close>(http));
}

Result<std::vector<CupsJob>> CupsConnection::active_jobs(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(http_.get(), &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
    if (count < 0) {
        return failure(last_error());
    }
    std::vector<CupsJob> active;
    active.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        active.push_back({.id = jobs[i].id, .state = static_cast<int>(jobs[i].state)});
    }
    cupsFreeJobs(count, jobs);
    return active;
}

Result<void> CupsConnection::cancel_job(const std::string& queue, int job_id) {
    if (cupsCancelJob2(http_.get(), queue.c_str(), job_id, 0) > IPP_STATUS_OK_CONFLICTING) {
        return failure(last_error());
    }
    return {};
}

std::string CupsConnection::last_error() const {
    // A broken or timed-out connection is told by the socket's error; the scheduler's own
    // refusals by the library's text.
    if (const int error = httpError(http_.get()); error != 0) {
        return fmt::format("{}: {}", server_, errno_text(error));
    }
    return cupsLastErrorString();
}

}  // namespace drukvink::registration

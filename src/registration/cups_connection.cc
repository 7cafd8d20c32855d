/*
 * Wraps one connection to the CUPS scheduler and the operations made over it: listing, cancelling
 * and purging jobs, reading a job's state, creating a local queue, reading a queue's facts and
 * printing a raw document. open() connects with a deadline that also bounds each later exchange.
 * IPP requests built here go through exchange(), which owns the response and judges success by
 * cupsLastError. Errors are reported through last_error(), which prefers the socket's error to the
 * library's text, and ScopedCupsUser sets the user name the library uses until it is destroyed.
 */
#include "registration/cups_connection.h"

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
    // Encryption follows the library's current setting. The 1 asks httpConnect2 to block until it
    // is connected, for at most the deadline in milliseconds.
    http_t* http = httpConnect2(server.c_str(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                static_cast<int>(deadline.count()), nullptr);
    if (http == nullptr) {
        return failure(fmt::format("{}: {}", server, cupsLastErrorString()));
    }
    // Without a callback a timed-out exchange fails instead of waiting on.
    httpSetTimeout(http, std::chrono::duration<double>(deadline).count(), nullptr, nullptr);
    return CupsConnection(server, std::unique_ptr<http_t, Close>(http));
}

Result<std::vector<CupsJob>> CupsConnection::active_jobs(const std::string& queue,
                                                         WhoseJobs whose) {
    cups_job_t* jobs = nullptr;
    // Mine passes 1 as the myjobs argument, which limits the list to the current user's jobs; any
    // other value asks for the jobs of all users.
    const int count = cupsGetJobs2(http_.get(), &jobs, queue.c_str(),
                                   whose == WhoseJobs::Mine ? 1 : 0, CUPS_WHICHJOBS_ACTIVE);
    if (count < 0) {
        return failure(last_error());
    }
    std::vector<CupsJob> active;
    // count is not negative here, so the cast cannot wrap.
    active.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        active.push_back({.id = jobs[i].id, .state = static_cast<int>(jobs[i].state)});
    }
    cupsFreeJobs(count, jobs);
    return active;
}

ScopedCupsUser::ScopedCupsUser(const std::string& user) {
    cupsSetUser(user.c_str());
}

ScopedCupsUser::~ScopedCupsUser() {
    cupsSetUser(nullptr);
}

Result<void> CupsConnection::purge_job(const std::string& queue, int job_id) {
    // The final 1 purges the job: it is cancelled and its files and history are removed, whereas
    // cancel_job passes 0. Only a status above IPP_STATUS_OK_CONFLICTING counts as a failure, so
    // each of the OK variants succeeds.
    if (cupsCancelJob2(http_.get(), queue.c_str(), job_id, 1) > IPP_STATUS_OK_CONFLICTING) {
        return failure(last_error());
    }
    return {};
}

Result<int> CupsConnection::job_state(int job_id) {
    static constexpr const char* kWanted[] = {"job-state"};
    char uri[HTTP_MAX_URI];
    // The job URI is built on localhost with the library's IPP port; the server name found by
    // open() is not used for it.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/jobs/%d", job_id);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  std::size(kWanted), nullptr, kWanted);
    auto response = exchange(request);
    if (!response) {
        return failure(std::move(response.error()));
    }
    ipp_attribute_t* state = ippFindAttribute(response->get(), "job-state", IPP_TAG_ENUM);
    // A response without a job-state enum gives 0, which is not one of the IPP job states (3 to
    // 9).
    return state != nullptr ? ippGetInteger(state, 0) : 0;
}

Result<void> CupsConnection::cancel_job(const std::string& queue, int job_id) {
    if (cupsCancelJob2(http_.get(), queue.c_str(), job_id, 0) > IPP_STATUS_OK_CONFLICTING) {
        return failure(last_error());
    }
    return {};
}

std::string CupsConnection::queue_uri(const std::string& queue) {
    char uri[HTTP_MAX_URI];
    // HTTP_URI_CODING_ALL escapes any characters in the queue name that a URI path cannot carry.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.c_str());
    return uri;
}

Result<void> CupsConnection::create_local_printer(const LocalPrinter& printer) {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_CREATE_LOCAL_PRINTER);
    // The operation is addressed to the scheduler itself and not to a queue, because the queue
    // does not exist yet.
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 "ipp://localhost/");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    // The separator begins the printer group, which carries the new queue's name, device URI, info
    // and location.
    ippAddSeparator(request);
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_NAME, "printer-name", nullptr,
                 printer.name.c_str());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_URI, "device-uri", nullptr,
                 printer.device_uri.c_str());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-info", nullptr,
                 printer.info.c_str());
    ippAddString(request, IPP_TAG_PRINTER, IPP_TAG_TEXT, "printer-location", nullptr,
                 printer.location.c_str());
    if (auto answered = exchange(request); !answered) {
        return failure(std::move(answered.error()));
    }
    return {};
}

Result<CupsConnection::QueueFacts> CupsConnection::queue_facts(const std::string& queue) {
    static constexpr const char* kWanted[] = {"printer-is-temporary",
                                              "requesting-user-name-allowed", "printer-op-policy",
                                              "printer-state-change-time", "printer-current-time"};
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 queue_uri(queue).c_str());
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  std::size(kWanted), nullptr, kWanted);
    auto answer = exchange(request);
    if (!answer) {
        return failure(std::move(answer.error()));
    }
    ipp_t* response = answer->get();
    QueueFacts facts;
    ipp_attribute_t* temporary =
        ippFindAttribute(response, "printer-is-temporary", IPP_TAG_BOOLEAN);
    // A missing attribute reads as a permanent queue.
    facts.temporary = temporary != nullptr && ippGetBoolean(temporary, 0) != 0;
    if (ipp_attribute_t* allowed =
            ippFindAttribute(response, "requesting-user-name-allowed", IPP_TAG_NAME)) {
        for (int i = 0; i < ippGetCount(allowed); ++i) {
            facts.allowed_users.emplace_back(ippGetString(allowed, i, nullptr));
        }
    }
    // IPP_TAG_ZERO matches the attribute whatever value tag the scheduler gives it.
    if (ipp_attribute_t* policy = ippFindAttribute(response, "printer-op-policy", IPP_TAG_ZERO)) {
        const char* name = ippGetString(policy, 0, nullptr);
        facts.op_policy = name != nullptr ? name : "";
    }
    if (ipp_attribute_t* changed =
            ippFindAttribute(response, "printer-state-change-time", IPP_TAG_INTEGER)) {
        facts.state_changed = ippGetInteger(changed, 0);
    }
    if (ipp_attribute_t* now = ippFindAttribute(response, "printer-current-time", IPP_TAG_DATE)) {
        // The scheduler's own current time is kept beside its state-change time, so the two can be
        // compared on one clock.
        facts.now = static_cast<long>(ippDateToTime(ippGetDate(now, 0)));
    }
    return facts;
}

Result<int> CupsConnection::print_raw(const std::string& queue, const std::string& title,
                                      std::string_view document) {
    cups_option_t* options = nullptr;
    // The raw option asks the scheduler to pass the document to the printer unfiltered. The
    // options are freed as soon as the job exists, because only cupsCreateJob reads them.
    const int option_count = cupsAddOption("raw", "true", 0, &options);
    const int job_id =
        cupsCreateJob(http_.get(), queue.c_str(), title.c_str(), option_count, options);
    cupsFreeOptions(option_count, options);
    if (job_id == 0) {
        return failure(last_error());
    }
    // The 1 marks this as the last document. The three steps run in order, and the first one that
    // fails stops the rest.
    if (cupsStartDocument(http_.get(), queue.c_str(), job_id, title.c_str(), CUPS_FORMAT_RAW, 1) !=
            HTTP_STATUS_CONTINUE ||
        cupsWriteRequestData(http_.get(), document.data(), document.size()) !=
            HTTP_STATUS_CONTINUE ||
        cupsFinishDocument(http_.get(), queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
        return failure(last_error());
    }
    return job_id;
}

void CupsConnection::DeleteIpp::operator()(ipp_t* message) const {
    ippDelete(message);
}

Result<CupsConnection::IppResponse> CupsConnection::exchange(ipp_t* request) {
    // cupsDoRequest consumes the request whatever the outcome, and any response it returns is
    // owned here and deleted by DeleteIpp.
    IppResponse response(cupsDoRequest(http_.get(), request, "/"));
    // Success is judged by the library's last status, not by whether a response came back.
    if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        return failure(last_error());
    }
    return response;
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

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipp/codec.h"
#include "ipp/ipp_service.h"

namespace drukvink::ipp {

// Answers a parsed request by its operation id. Every answer is successful-ok but that for a job
// that ends aborted (status::kJobNotTaken). `body` is the request's body, which the request's
// document is a view into; a job lets go of it once the document is spooled.
[[nodiscard]] std::string dispatch_operation(IppPrinter& server, const IppRequest& request,
                                             std::string_view printer_uri, std::string& body);

// The answer to a request whose body went past config::kMaxDocumentBytes, parsed from what was kept
// of it: a Print-Job or Send-Document ends its job aborted and tells on_too_large; any other
// request gets none (the caller answers it on the HTTP level).
[[nodiscard]] std::optional<std::string> refuse_oversized(IppPrinter& server,
                                                          const IppRequest& request,
                                                          std::string_view printer_uri);

// Whether the request comes from the program itself: its requesting-user-name is the name the
// program prints its own documents under (ServiceAccess::program_owner). Such traffic keeps the
// print queue alive and is nobody's print.
[[nodiscard]] bool is_program_request(const IppPrinter& server, const IppRequest& request);

// Whether the request is the program's own traffic, not worth a log line: it names the
// program, or names nobody while a print of the program's own is under way (the print
// system's first question about the printer for that print).
[[nodiscard]] bool is_program_traffic(const IppPrinter& server, const IppRequest& request);

// The id named by the first "job-id" attribute with a 4-octet value, whatever its tag.
[[nodiscard]] std::optional<std::uint32_t> find_job_id(const IppRequest& request);

// Spools the complete document, hands it to on_job, removes the spool file again and answers
// with the job's final state. Jobs are finished one at a time, under the spool lock. `document`
// lies in `storage`, which is emptied once the document is spooled: the hand-off reads the spool
// file, and the document is not held twice meanwhile.
[[nodiscard]] std::string finish_job(IppPrinter& server, std::uint32_t request_id,
                                     std::uint32_t job_id, std::string_view document,
                                     std::string& storage, std::string_view printer_uri);

}  // namespace drukvink::ipp

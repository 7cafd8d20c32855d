// The whole handling of request bodies, as the workers run it: parse, report, dispatch, the
// job table, and spool files in a private temporary directory. An input holds one or more
// bodies (fuzz_support.h), handled in order by one fresh service state, so job sequences such
// as Create-Job then Send-Document are reached.
#include <cstddef>
#include <cstdint>
#include <variant>

#include "fuzz_support.h"
#include "ipp/codec.h"
#include "ipp/ipp_service.h"
#include "upload/document_check.h"
#include "util/file_io.h"

namespace {

using drukvink::fuzz::require;
namespace ipp = drukvink::ipp;

std::uint32_t request_id_of(std::string_view body) {
    return (std::uint32_t{static_cast<std::uint8_t>(body[4])} << 24) |
           (std::uint32_t{static_cast<std::uint8_t>(body[5])} << 16) |
           (std::uint32_t{static_cast<std::uint8_t>(body[6])} << 8) |
           std::uint32_t{static_cast<std::uint8_t>(body[7])};
}

// The hand-off's first step: the spool file is there, whole, and is checked for a PDF; a job
// without one fails, as it does in the application.
drukvink::Result<void> take_job(std::uint32_t, const std::filesystem::path& spool_file) {
    auto content = drukvink::read_file(spool_file);
    if (!content) drukvink::fuzz::fail("the spool file can be read during the hand-off");
    require(!content->empty(), "only jobs with a document are handed off");
    require(content->size() <= drukvink::config::kMaxDocumentBytes,
            "a job document stays within the limit");
    if (std::holds_alternative<drukvink::upload::NotPdf>(
            drukvink::upload::check_document(*content))) {
        return drukvink::failure("not a PDF");
    }
    return {};
}

void check_reply(std::string_view body, const ipp::IppReply& reply) {
    if (body.size() < 8) {
        require(reply == ipp::IppReply(ipp::HttpStatus{400}), "a short body is answered 400");
        return;
    }
    const auto* response = std::get_if<std::string>(&reply);
    require(response != nullptr, "a body with a whole header gets an IPP answer");
    // Reading the answer back would feed the reader's branches to the fuzzer as if the input
    // had reached them, so only its frame is checked.
    require(response->size() >= 72 && response->starts_with(std::string_view("\x01\x01", 2)),
            "answers are IPP/1.1 with the operation attributes");
    // Successful-ok, but for a job that ended aborted, whose answer carries the status CUPS
    // reads as a failed job.
    const std::string_view status = std::string_view(*response).substr(2, 2);
    constexpr std::string_view kAborted("\x23\x00\x09job-state\x00\x04\x00\x00\x00\x08", 18);
    require(status == std::string_view("\x00\x00", 2) ||
                (status == std::string_view("\x04\x09", 2) &&
                 response->find(kAborted) != std::string::npos),
            "answers are successful-ok, or the failed-job status for an aborted job");
    require(request_id_of(*response) == request_id_of(body), "the request id is echoed");
    require(response->back() == '\x03', "an answer ends with the end-of-attributes tag");
}

}  // namespace

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)drukvink::fuzz::private_temp_dir();
    return 0;
}

// NOLINTNEXTLINE(readability-identifier-naming): the name libFuzzer calls
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& temp = drukvink::fuzz::private_temp_dir();
    {
        ipp::IppHooks hooks;
        hooks.on_job = take_job;
        ipp::IppPrinter server("tronkveld", 6310, std::move(hooks));
        for (const auto body :
             drukvink::fuzz::split_requests(drukvink::fuzz::as_text(data, size))) {
            check_reply(body, ipp::handle_request(server, std::string(body)));
            require(drukvink::fuzz::files_under(temp).empty(),
                    "no spool file outlives the request that wrote it");
        }
    }
    require(std::filesystem::is_empty(temp), "the spool directory goes with the service state");
    return 0;
}

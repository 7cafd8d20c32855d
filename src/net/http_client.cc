/*
 * Runs one blocking HTTP exchange through a libcurl easy handle made fresh for each call. perform
 * checks the scheme and the stop flag, then wires callbacks to the handle: on_read and on_seek
 * stream the body pieces through a BodyReader, on_header and on_body fill a Receiver's response,
 * and on_progress reports upload progress and polls the shared stopping flag. stop_transfers sets
 * that flag, which on_progress turns into an abort and perform checks before it starts. After
 * curl_easy_perform, the outcome becomes a response, a response with body_error set, or an
 * HttpFailure.
 */
#include "net/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

namespace drukvink::net {
namespace {

// These deleters let unique_ptr free the handle and the header list on every return path of
// perform.
struct CurlDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// libcurl's global set-up is not thread-safe; do it once before the first handle.
void init_curl_once() {
    // call_once makes concurrent perform calls from several threads run the global set-up exactly
    // once.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Feeds the body pieces to libcurl one after the other.
struct BodyReader {
    // Points at request.body; piece and offset mark the next byte to send, so the request's pieces
    // must outlive the exchange.
    const std::vector<std::string_view>* pieces;
    std::size_t piece = 0;
    std::size_t offset = 0;

    // Copies across piece boundaries: with pieces of 3 and 5 bytes and room 4, it sends all 3 of
    // the first and 1 of the second, leaving piece 1, offset 1. An empty piece copies nothing and
    // is skipped at once. A return of 0 tells libcurl the body has ended.
    std::size_t read(char* out, std::size_t room) {
        std::size_t written = 0;
        while (written < room && piece < pieces->size()) {
            std::string_view current = (*pieces)[piece];
            // offset is reset at each piece's end, so current.size() - offset cannot go below
            // zero.
            const std::size_t n = std::min(room - written, current.size() - offset);
            std::memcpy(out + written, current.data() + offset, n);
            written += n;
            offset += n;
            if (offset == current.size()) {
                ++piece;
                offset = 0;
            }
        }
        return written;
    }
};

// One Receiver is given to both on_header and on_body, so headers and body land in the same
// response.
struct Receiver {
    HttpResponse response;
    std::size_t max_body;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& receiver = *static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    // With max_body 10 and 8 bytes kept, a 4-byte chunk gives 12 > 10 and is refused whole, not
    // cut to fit.
    if (receiver.response.body.size() + n > receiver.max_body) {
        receiver.too_large = true;
        return 0;  // makes libcurl abort with a write error
    }
    receiver.response.body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& receiver = *static_cast<Receiver*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    // A status line starts a new response (after a redirect or "100 Continue"): keep only the
    // final response's fields.
    if (line.starts_with("HTTP/")) {
        // Clearing here drops the fields of redirect and interim responses, so only the final
        // response's fields remain.
        receiver.response.headers.clear();
        return n;
    }
    const auto colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the header block, are passed over.
    if (colon == std::string_view::npos) {
        return n;
    }
    // Lower-casing here is what lets HttpResponse::header compare names exactly.
    std::string name(line.substr(0, colon));
    std::ranges::transform(name, name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    // Each line arrives with its CRLF, which is stripped here along with trailing spaces and tabs.
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                              value.back() == '\t')) {
        value.remove_suffix(1);
    }
    receiver.response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

// Shared by every exchange on every thread; set by stop_transfers and never cleared.
std::atomic<bool> stopping{false};

// How many redirects one exchange follows.
constexpr long kMaxRedirects = 5;

// Called by libcurl about once a second, and at every piece of data moved: a non-zero answer
// ends the exchange.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
    // user is the HttpRequest passed as CURLOPT_XFERINFODATA.
    const auto& request = *static_cast<const HttpRequest*>(user);
    // upload_total is 0 when no body size is known or sent, so the callback is not told then.
    if (request.on_upload_progress && upload_total > 0) {
        request.on_upload_progress(static_cast<std::uint64_t>(uploaded),
                                   static_cast<std::uint64_t>(upload_total));
    }
    return stopping.load() ? 1 : 0;
}

std::size_t on_read(char* out, std::size_t size, std::size_t count, void* user) {
    return static_cast<BodyReader*>(user)->read(out, size * count);
}

// A redirect that keeps the method sends the body again, from its start.
int on_seek(void* user, curl_off_t offset, int origin) {
    // Only a rewind to the very start is supported; any other seek is declined to libcurl.
    if (offset != 0 || origin != SEEK_SET) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    auto& reader = *static_cast<BodyReader*>(user);
    reader.piece = 0;
    reader.offset = 0;
    return CURL_SEEKFUNC_OK;
}

// A status below 200 is an interim answer ("100 Continue"), never the server's word on the
// request.
bool is_final(long status) {
    // A status of 0, meaning no response at all, also counts as not final.
    return status >= 200;
}

std::size_t body_size(const std::vector<std::string_view>& pieces) {
    std::size_t total = 0;
    for (std::string_view piece : pieces) {
        total += piece.size();
    }
    return total;
}

}  // namespace

// Returns the first match; the name must already be lower case, since stored names are lower case
// and compared exactly.
std::string_view HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) {
            return value;
        }
    }
    return {};
}

void stop_transfers() {
    stopping = true;
}

bool transfers_stopped() {
    return stopping.load();
}

std::expected<HttpResponse, HttpFailure> perform(const HttpRequest& request) {
    const auto fail = [](HttpFailure::Kind kind, std::string message) {
        return std::unexpected(HttpFailure{.kind = kind, .message = std::move(message)});
    };
    // Refused before any handle is made; the prefix test is case-sensitive.
    if (request.https_only && !request.url.starts_with("https://")) {
        return fail(HttpFailure::Kind::Transfer,
                    fmt::format("alleen https is toegestaan: {}", request.url));
    }
    // Checked before setup so no new exchange starts once stopping is set.
    if (stopping) {
        return fail(HttpFailure::Kind::Stopped, "afgebroken: Drukvink stopt");
    }
    init_curl_once();
    CurlHandle curl(curl_easy_init());
    if (!curl) {
        return fail(HttpFailure::Kind::Setup, "HTTP-client kon niet starten");
    }
    CURL* handle = curl.get();
    // Zero-filled so an empty message can be told apart after the transfer.
    char error_text[CURL_ERROR_SIZE] = {};
    Receiver receiver{.max_body = request.max_response_bytes};
    BodyReader reader{.pieces = &request.body};
    const char* protocols = request.https_only ? "https" : "http,https";
    // A redirect never leads from https to plain http.
    const char* redirect_protocols =
        request.https_only || request.url.starts_with("https://") ? "https" : "http,https";

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A POST moved by 301 or 302 is sent again as a POST, body and all, as 307 and 308 are; 303
    // asks for the answer with a GET.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR,
                     static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Keeps libcurl from using signals for time-outs, which a threaded program needs.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &receiver);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &request);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);

    // POST sends its size as Content-Length and gets a seek callback so a redirect can send the
    // body again.
    if (request.method == "POST") {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &reader);
        curl_easy_setopt(handle, CURLOPT_SEEKFUNCTION, on_seek);
        curl_easy_setopt(handle, CURLOPT_SEEKDATA, &reader);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(body_size(request.body)));
    } else if (!request.body.empty()) {
        // Any other method with a body is sent as an upload, its name replaced below.
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, on_read);
        curl_easy_setopt(handle, CURLOPT_READDATA, &reader);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE,
                         static_cast<curl_off_t>(body_size(request.body)));
    }
    // GET and POST are libcurl's own methods; any other name, such as PUT or DELETE, is sent as
    // given.
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_slist* raw_list = nullptr;
    // libcurl would otherwise announce "Expect: 100-continue" for larger bodies and wait a second
    // for servers that never answer it.
    raw_list = curl_slist_append(raw_list, "Expect:");
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        // libcurl sends "Name;" as a header with an empty value, while "Name:" alone would remove
        // the header.
        line += value.empty() ? ";" : ": ";
        line += value;
        raw_list = curl_slist_append(raw_list, line.c_str());
    }
    // Wrapped after all appends so the list is freed on every return, and it lives past
    // curl_easy_perform.
    HeaderList header_list(raw_list);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

    const CURLcode code = curl_easy_perform(handle);
    // The status stays 0 when no response arrived.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &receiver.response.status);
    if (code == CURLE_OK && is_final(receiver.response.status)) {
        return std::move(receiver.response);
    }
    // The transfer ended well but brought only an interim status, such as 100.
    if (code == CURLE_OK) {
        return fail(HttpFailure::Kind::Transfer,
                    fmt::format("geen antwoord, alleen HTTP {}", receiver.response.status));
    }
    // Any other callback abort falls through to the generic failure below.
    if (code == CURLE_ABORTED_BY_CALLBACK && stopping) {
        return fail(HttpFailure::Kind::Stopped, "afgebroken: Drukvink stopt");
    }
    // too_large comes first because libcurl itself would report only a write error.
    std::string detail =
        receiver.too_large ? fmt::format("antwoord groter dan {} bytes", request.max_response_bytes)
                           : std::string(error_text[0] != '\0' ? std::string_view(error_text)
                                                               : curl_easy_strerror(code));
    // The answer's status came, its body did not: still an answer, told apart by body_error.
    if (is_final(receiver.response.status)) {
        receiver.response.body_error = std::move(detail);
        return std::move(receiver.response);
    }
    return fail(HttpFailure::Kind::Transfer, std::move(detail));
}

}  // namespace drukvink::net

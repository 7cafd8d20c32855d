#include "webapp_stub.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "net/header_text.h"
#include "util/file_io.h"

namespace drukvink::webapp_stub {
namespace {

using namespace std::string_view_literals;

// Each worker handles one request at a time, so this bounds the requests in flight; a stalled
// request keeps its worker until destruction.
constexpr int kWorkers = 4;
// Larger than any upload the program can make (its documents stop at 25 MiB).
constexpr std::uint64_t kMaxBody = std::uint64_t{64} << 20;

// Only these three paths have switchable answers; /files/ and / are always served normally, and
// /stub/answer changes the answers.
constexpr std::string_view kUploadPath = "/api/print-jobs";
constexpr std::string_view kJobPagePath = "/print";
constexpr std::string_view kEventsPath = "/api/drukvink/events";
constexpr std::string_view kFilesPrefix = "/files/";
constexpr std::string_view kControlPath = "/stub/answer";

constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kJsonType = "application/json";

using net::iequals;
using net::trim;

// Value of one hexadecimal digit in either case, or -1 so a malformed escape can be rejected.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Query-string decoding: "%XX" escapes and "+" for a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    // A '%' without two hex digits after it, as in "50%" or "%zz", is copied unchanged.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // E.g. "%2F" gives 2*16+15 = 47, which is '/', and i then skips both digits.
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Keeps letters, digits and - . _ ~ and writes every other byte as upper-case %XX, so "pj 1"
// becomes "pj%201"; this keeps ids usable in a URL path or query.
std::string percent_encode(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Covers the five HTML-special characters, so text from requests can sit both in element text and
// in quoted attribute values.
std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The value of one query parameter, decoded.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
    // Pairs are split on '&', and the first whose decoded name equals key wins. A bare "key"
    // without '=' gives an empty value and an absent key gives nullopt, so "a=1&jobId=pj%2D2"
    // yields "pj-2".
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        if (percent_decode(pair.substr(0, eq)) == key) {
            return eq == std::string_view::npos ? std::string{}
                                                : percent_decode(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// Only the title is escaped here, so callers must escape anything from a request that they put
// into body; braces in the CSS are doubled because fmt treats single braces as fields.
std::string page(std::string_view title, std::string_view body) {
    return fmt::format(
        "<!DOCTYPE html>\n<html lang=\"nl\"><head><meta charset=\"utf-8\"><title>{}</title>"
        "<style>html,body{{margin:0;height:100%;font:15px system-ui,sans-serif}}"
        "header{{padding:.7em 1em;background:#f2f2ee}}"
        "iframe{{border:0;width:100%;height:calc(100% - 3em)}}</style></head>\n"
        "<body>{}</body></html>\n",
        html_escape(title), body);
}

// The JSON library escapes the message, so any text can go into the error field.
std::string json_error(std::string_view message) {
    return nlohmann::json{{"error", message}}.dump();
}

// One "name: value" header line of a multipart part.
std::optional<std::pair<std::string_view, std::string_view>> split_header(std::string_view line) {
    // Name and value are both trimmed; a line without ':' counts as malformed.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return std::pair{trim(line.substr(0, colon)), trim(line.substr(colon + 1))};
}

// A quoted parameter of a Content-Disposition value: name="…".
std::optional<std::string> disposition_parameter(std::string_view value, std::string_view name) {
    // Walks the ';'-separated pieces, compares names case-insensitively and strips one pair of
    // surrounding quotes, returning unquoted values as they stand. It serves both the multipart
    // boundary and a part's name and filename.
    std::size_t from = 0;
    while (from < value.size()) {
        const auto semi = value.find(';', from);
        const std::string_view piece =
            trim(value.substr(from, semi == std::string_view::npos ? semi : semi - from));
        from = semi == std::string_view::npos ? value.size() : semi + 1;
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos || !iequals(trim(piece.substr(0, eq)), name)) continue;
        std::string_view raw = trim(piece.substr(eq + 1));
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
            raw = raw.substr(1, raw.size() - 2);
        }
        return std::string(raw);
    }
    return std::nullopt;
}

}  // namespace

// A Fixed answer bypasses the endpoint's own handling: route sends this status, type and body as
// they are.
Answer Answer::fixed(unsigned status, std::string body, std::string content_type) {
    return {.kind = Kind::Fixed,
            .status = status,
            .content_type = std::move(content_type),
            .body = std::move(body)};
}

// The HTML answers send a complete error-style page with the chosen status, so a client gets HTML
// where the endpoint would otherwise answer normally.
Answer Answer::html(unsigned status) {
    return fixed(status,
                 page("Er ging iets mis",
                      "<h1>Er ging iets mis</h1><p>De server kon dit "
                      "verzoek niet afhandelen.</p>"),
                 std::string(kHtmlType));
}

// Same as html, with a security-checkpoint page.
Answer Answer::checkpoint(unsigned status) {
    return fixed(status,
                 page("Vercel Security Checkpoint",
                      "<h1>We're verifying your browser</h1><p>Vercel Security Checkpoint</p>"),
                 std::string(kHtmlType));
}

// Same as html, with a blocked-access page.
Answer Answer::attention_required(unsigned status) {
    return fixed(status,
                 page("Attention Required! | Cloudflare", "<h1>Sorry, you have been blocked</h1>"),
                 std::string(kHtmlType));
}

// Accepts a kind name, a bare status 100–599, or KIND:STATUS for html, checkpoint and attention,
// each optionally followed by @MILLIS. "checkpoint:403@250" waits 250 ms, then sends the
// checkpoint page with 403. "normal:500", "html:99" and "stall@10" are rejected.
std::optional<Answer> parse_answer(std::string_view text) {
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        const std::string_view millis = text.substr(at + 1);
        unsigned value = 0;
        const auto [end, error] =
            std::from_chars(millis.data(), millis.data() + millis.size(), value);
        // Everything before the first '@' is parsed recursively; a second '@' lands in the millis
        // text and fails the number parse.
        auto answer = parse_answer(text.substr(0, at));
        if (error != std::errc{} || end != millis.data() + millis.size() || !answer ||
            answer->kind == Answer::Kind::Stall) {
            return std::nullopt;
        }
        answer->delay = std::chrono::milliseconds(value);
        return answer;
    }
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    std::optional<unsigned> status;
    // Without a colon the whole text is tried as a status, so "500" becomes a fixed 500 answer
    // while "html" just fails that parse and is matched by name.
    const std::string_view number = colon == std::string_view::npos ? kind : text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error == std::errc{} && end == number.data() + number.size() && value >= 100 &&
        value <= 599) {
        status = value;
    }
    if (colon == std::string_view::npos) {
        if (text == "normal") return Answer::normal();
        if (text == "stall") return Answer::stall();
        if (text == "html") return Answer::html();
        if (text == "checkpoint") return Answer::checkpoint();
        if (text == "attention") return Answer::attention_required();
        if (status) return Answer::fixed(*status);
        return std::nullopt;
    }
    if (!status) return std::nullopt;
    if (kind == "html") return Answer::html(*status);
    if (kind == "checkpoint") return Answer::checkpoint(*status);
    if (kind == "attention") return Answer::attention_required(*status);
    return std::nullopt;
}

// These names are used on the command line and by /stub/answer; "page" selects the job page
// endpoint.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
    if (text == "upload") return Endpoint::Upload;
    if (text == "page") return Endpoint::JobPage;
    if (text == "events") return Endpoint::Events;
    return std::nullopt;
}

// Returns the first header whose name matches case-insensitively, or an empty string, so an absent
// header and an empty one look the same.
std::string ReceivedRequest::header(std::string_view name) const {
    for (const auto& field : headers) {
        if (iequals(field.name, name)) return field.value;
    }
    return {};
}

// Accepts only multipart/form-data, in any case, with a non-empty boundary parameter;
// "multipart/form-data; boundary=\"xyz\"" gives xyz.
std::optional<std::string> multipart_boundary(std::string_view content_type) {
    const auto semi = content_type.find(';');
    if (!iequals(trim(content_type.substr(0, semi)), "multipart/form-data") ||
        semi == std::string_view::npos) {
        return std::nullopt;
    }
    auto boundary = disposition_parameter(content_type.substr(semi + 1), "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

Result<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = fmt::format("--{}", boundary);
    const std::string separator = fmt::format("\r\n--{}", boundary);
    if (!body.starts_with(delimiter)) {
        return failure("body does not start with the boundary");
    }
    std::vector<FormPart> parts;
    // pos always sits just after a delimiter, and the next two bytes decide between the closing
    // "--" and another part; after the close only a single CRLF or nothing may follow.
    std::size_t pos = delimiter.size();
    for (;;) {
        if (body.substr(pos).starts_with("--")) {
            if (body.substr(pos + 2) != "\r\n" && !body.substr(pos + 2).empty()) {
                return failure("bytes after the closing boundary");
            }
            return parts;
        }
        if (!body.substr(pos).starts_with("\r\n")) {
            return failure("boundary line not ended by CRLF");
        }
        pos += 2;
        // A part's headers end at the first empty line; headers other than Content-Disposition and
        // Content-Type are ignored, and a missing name becomes empty.
        const auto head_end = body.find("\r\n\r\n", pos);
        if (head_end == std::string_view::npos) {
            return failure("part header not ended by an empty line");
        }
        FormPart part;
        std::string_view head = body.substr(pos, head_end - pos);
        while (!head.empty()) {
            const auto eol = head.find("\r\n");
            const auto field = split_header(head.substr(0, eol));
            head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
            if (!field) return failure("malformed part header");
            if (iequals(field->first, "Content-Disposition")) {
                if (!iequals(trim(field->second.substr(0, field->second.find(';'))), "form-data")) {
                    return failure("part is not form-data");
                }
                part.name = disposition_parameter(field->second, "name").value_or("");
                part.file_name = disposition_parameter(field->second, "filename");
            } else if (iequals(field->first, "Content-Type")) {
                part.content_type = std::string(field->second);
            }
        }
        // Content runs up to the next CRLF plus delimiter, so the CRLF in front of a delimiter
        // belongs to it. E.g. boundary B and "--B\r\nContent-Disposition: form-data;
        // name=\"file\"; filename=\"a.pdf\"\r\n\r\n%PDFxyz\r\n--B--\r\n" give one part named file
        // with content "%PDFxyz".
        const std::size_t content_start = head_end + 4;
        const auto content_end = body.find(separator, content_start);
        if (content_end == std::string_view::npos) {
            return failure("part not closed by the boundary");
        }
        part.content = body.substr(content_start, content_end - content_start);
        parts.push_back(std::move(part));
        pos = content_end + separator.size();
    }
}

// --- WebAppStub ---

WebAppStub::WebAppStub(Options options) : options_(std::move(options)) {}

// The storage directory is created before listening, so an unusable directory fails start without
// opening a socket.
Result<std::unique_ptr<WebAppStub>> WebAppStub::start(Options options) {
    std::error_code ec;
    std::filesystem::create_directories(options.storage_dir, ec);
    if (ec) {
        return failure(fmt::format("{}: {}", options.storage_dir.string(), ec.message()));
    }
    std::unique_ptr<WebAppStub> stub(new WebAppStub(std::move(options)));
    // Bound to loopback only; base_url reports the port as the server gives it back.
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"),
                                                  stub->options_.port);
    // Every worker may be given a body of the largest size at once.
    const net::HttpServerLimits limits{.body_bytes = kMaxBody,
                                       .drained_body_bytes = kMaxBody,
                                       .read_budget_bytes = kMaxBody * kWorkers};
    auto http = net::HttpServer::listen(endpoint, limits);
    if (!http) {
        return failure(http.error());
    }
    stub->http_ = std::move(*http);
    // Workers hold a raw pointer to the stub; the destructor joins them before any member is
    // destroyed, which keeps that pointer valid.
    for (int i = 0; i < kWorkers; ++i) {
        stub->workers_.emplace_back([raw = stub.get(), i] {
            const std::string name = fmt::format("webapp-stub-{}", i);
            ::pthread_setname_np(::pthread_self(), name.c_str());
            raw->serve();
        });
    }
    return stub;
}

// Order matters: setting stopping_ and notifying releases workers in pause or stall, and stopping
// the server ends the workers waiting for requests; only then can each join return.
WebAppStub::~WebAppStub() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // http_ is empty only when listening failed in start, and then no workers were started.
    if (http_) http_->stop();
    for (auto& worker : workers_) {
        worker.join();
    }
}

std::uint16_t WebAppStub::port() const {
    return http_->port();
}

std::string WebAppStub::base_url() const {
    return fmt::format("http://127.0.0.1:{}", port());
}

void WebAppStub::set_answer(Endpoint endpoint, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[endpoint] = std::move(answer);
}

// Each accessor returns a copy taken under the lock, so callers can read it while workers keep
// appending.
std::vector<StoredJob> WebAppStub::jobs() const {
    std::lock_guard lock(mutex_);
    return jobs_;
}

std::vector<ReceivedRequest> WebAppStub::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<nlohmann::json> WebAppStub::event_batches() const {
    std::lock_guard lock(mutex_);
    return event_batches_;
}

// Waits until at least count requests are recorded or limit passes, and returns whether the count
// was reached; stalled requests count, because handle records them before blocking.
bool WebAppStub::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

// An endpoint that was never set answers normally.
Answer WebAppStub::answer_for(Endpoint endpoint) const {
    std::lock_guard lock(mutex_);
    const auto found = answers_.find(endpoint);
    return found == answers_.end() ? Answer::normal() : found->second;
}

void WebAppStub::report(const std::string& line) const {
    if (options_.report) options_.report(line);
}

// Each worker runs this loop; an empty request means the server has stopped.
void WebAppStub::serve() {
    for (;;) {
        auto request = http_->next_request();
        if (!request) {
            return;
        }
        handle(std::move(*request));
    }
}

// Sleeps for duration but wakes early once stopping, so a delayed answer does not hold up
// destruction.
void WebAppStub::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [&] { return stopping_; });
}

// Blocks the worker until the stub is destroyed.
void WebAppStub::stall() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stopping_; });
}

void WebAppStub::handle(net::IncomingRequest request) {
    ReceivedRequest received{.method = std::string(request.method()),
                             .target = std::string(request.target()),
                             .headers = request.headers()};
    // A body not read whole is refused before routing and never recorded, so wait_for_requests
    // does not count it: TooLarge gives 413 and any other outcome 400.
    if (request.body_outcome() != net::BodyOutcome::Complete) {
        report(fmt::format("{} {}: body refused: {}", received.method, received.target,
                           request.body_failure()));
        request.respond(request.body_outcome() == net::BodyOutcome::TooLarge ? 413 : 400, {}, {});
        return;
    }
    const std::string body = request.take_body();
    // complete is the moment the whole body had arrived; accept_upload reports it as the start of
    // the upload timing.
    received.complete = std::chrono::steady_clock::now();
    received.body_bytes = body.size();
    // Bodies are copied into the record only on request, since an upload may reach kMaxBody.
    if (options_.keep_bodies) received.body = body;

    // route runs before the request is recorded, so a delayed answer is recorded only after its
    // delay. A stall makes route return nothing at once, so that request is recorded before the
    // worker blocks.
    auto reply = route(received, body);
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(received));
    }
    changed_.notify_all();
    if (!reply) {
        stall();
        return;  // dropping the request unanswered closes its connection
    }
    request.respond(reply->status, {{"Content-Type", reply->content_type}}, std::move(reply->body));
}

// Splits the target at the first '?', picks a switchable endpoint only for the exact path and
// method, and otherwise falls through to the fixed routes.
std::optional<WebAppStub::Reply> WebAppStub::route(const ReceivedRequest& request,
                                                   std::string_view body) {
    const std::string_view target = request.target;
    const auto question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    const bool post = request.method == "POST";
    const bool get = request.method == "GET";

    std::optional<Endpoint> endpoint;
    if (path == kUploadPath && post) endpoint = Endpoint::Upload;
    if (path == kJobPagePath && get) endpoint = Endpoint::JobPage;
    if (path == kEventsPath && post) endpoint = Endpoint::Events;
    if (endpoint) {
        const Answer answer = answer_for(*endpoint);
        if (answer.kind == Answer::Kind::Stall) {
            report(fmt::format("{} {}: stalled", request.method, path));
            return std::nullopt;
        }
        // The delay applies to normal and fixed answers alike, before any reply is built.
        if (answer.delay.count() > 0) {
            pause(answer.delay);
        }
        // A fixed answer skips the endpoint's own work, so an upload is not stored and an event
        // batch is not kept.
        if (answer.kind == Answer::Kind::Fixed) {
            return Reply{answer.status, answer.content_type, answer.body};
        }
        switch (*endpoint) {
            case Endpoint::Upload:
                return accept_upload(request, body);
            case Endpoint::JobPage:
                return job_page(query);
            case Endpoint::Events:
                return accept_events(body);
        }
    }
    if (get && path.starts_with(kFilesPrefix)) return job_file(path.substr(kFilesPrefix.size()));
    if (get && path == "/") return index_page();
    if (post && path == kControlPath) return control(query);
    // A switchable path reached with another method gets a 405 JSON error; every other target gets
    // a 404 HTML page.
    if (path == kUploadPath || path == kJobPagePath || path == kEventsPath) {
        return Reply{405, std::string(kJsonType), json_error("method not allowed")};
    }
    return Reply{404, std::string(kHtmlType), page("Niet gevonden", "<h1>Niet gevonden</h1>")};
}

// Each refusal is reported and answered as a JSON error: 400 for a bad form, 415 when the file
// part does not start with %PDF, and 500 when storing fails.
WebAppStub::Reply WebAppStub::accept_upload(const ReceivedRequest& request, std::string_view body) {
    const auto refuse = [&](unsigned status, const std::string& why) {
        report(fmt::format("upload refused ({}): {}", status, why));
        return Reply{status, std::string(kJsonType), json_error(why)};
    };
    const auto boundary = multipart_boundary(request.header("Content-Type"));
    if (!boundary) {
        return refuse(400, "Content-Type is not multipart/form-data with a boundary");
    }
    const auto parts = parse_multipart(body, *boundary);
    if (!parts) {
        return refuse(400, fmt::format("malformed multipart body: {}", parts.error()));
    }
    // The first part named file that carries a filename is the upload; any other part is ignored.
    const auto file = std::ranges::find_if(*parts, [](const FormPart& part) {
        return part.name == "file" && part.file_name.has_value();
    });
    if (file == parts->end()) {
        return refuse(400, "no file part named \"file\"");
    }
    if (!file->content.starts_with("%PDF")) {
        return refuse(415, "the file is not a PDF");
    }

    StoredJob job;
    {
        // The id number is taken under the lock so concurrent uploads get distinct ids; if storing
        // then fails, that number stays unused.
        std::lock_guard lock(mutex_);
        job.id = fmt::format("pj-{}", next_job_++);
    }
    job.file_name = *file->file_name;
    job.content_type = file->content_type;
    job.bytes = file->content.size();
    // The stored file is named after the job id, never after the uploaded file name.
    job.file = options_.storage_dir / (job.id + ".pdf");
    if (const auto written = write_file(job.file, file->content); !written) {
        return refuse(500,
                      fmt::format("storing {} failed: {}", job.file.string(), written.error()));
    }
    // Monotonic times, comparable across processes, for timing an upload from outside.
    const auto ns = [](std::chrono::steady_clock::time_point when) {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch())
            .count();
    };
    report(fmt::format("upload {} {} bytes \"{}\" complete-at-ns {} stored-at-ns {}", job.id,
                       job.bytes, job.file_name, ns(request.complete),
                       ns(std::chrono::steady_clock::now())));
    // The job is published only after its file was written, so job_page and job_file never find a
    // job without its file.
    std::string answer = nlohmann::json{{"jobId", job.id}}.dump();
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    return Reply{201, std::string(kJsonType), std::move(answer)};
}

WebAppStub::Reply WebAppStub::job_page(std::string_view query) const {
    // A missing or unknown jobId gives 404, with the id escaped into the page.
    const auto id = query_value(query, "jobId");
    std::optional<StoredJob> job;
    if (id) {
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(jobs_, *id, &StoredJob::id);
        if (found != jobs_.end()) job = *found;
    }
    if (!job) {
        return Reply{404, std::string(kHtmlType),
                     page("Onbekende printopdracht",
                          fmt::format("<header>Geen printopdracht met id <code>{}</code></header>",
                                      html_escape(id.value_or(""))))};
    }
    // The iframe points at /files/<id>.pdf, which job_file resolves back to this job by its id.
    const std::string title = fmt::format("Printopdracht {}", job->id);
    return Reply{
        200, std::string(kHtmlType),
        page(title, fmt::format("<header>Printopdracht <strong>{}</strong> &middot; {} &middot; "
                                "{} bytes</header><iframe src=\"/files/{}.pdf\" "
                                "title=\"{}\"></iframe>",
                                html_escape(job->id), html_escape(job->file_name), job->bytes,
                                percent_encode(job->id), html_escape(title)))};
}

WebAppStub::Reply WebAppStub::job_file(std::string_view name) const {
    // E.g. "/files/pj-3.pdf" decodes to "pj-3.pdf", loses ".pdf" and matches job pj-3; a name
    // without ".pdf" or with an unknown id gives 404.
    const std::string decoded = percent_decode(name);
    std::optional<std::filesystem::path> file;
    if (decoded.ends_with(".pdf")) {
        // Only ids the stub handed out name a file; nothing from the URL becomes a path.
        const std::string id = decoded.substr(0, decoded.size() - 4);
        std::lock_guard lock(mutex_);
        const auto found = std::ranges::find(jobs_, id, &StoredJob::id);
        if (found != jobs_.end()) file = found->file;
    }
    if (!file) {
        return Reply{404, std::string(kHtmlType), page("Niet gevonden", "<h1>Niet gevonden</h1>")};
    }
    // The file is read outside the lock; a read error comes back as plain text with 500.
    auto content = read_file(*file);
    if (!content) {
        return Reply{500, "text/plain; charset=utf-8", content.error()};
    }
    return Reply{200, "application/pdf", std::move(*content)};
}

WebAppStub::Reply WebAppStub::index_page() const {
    std::string rows;
    // jobs() copies the list under the lock, so the page is built without holding it.
    for (const auto& job : jobs()) {
        rows += fmt::format("<li><a href=\"/print?jobId={}\">{}</a> {} ({} bytes)</li>",
                            percent_encode(job.id), html_escape(job.id), html_escape(job.file_name),
                            job.bytes);
    }
    return Reply{200, std::string(kHtmlType),
                 page("Web-app stand-in",
                      fmt::format("<header>Ontvangen printopdrachten</header><ul>{}</ul>",
                                  rows.empty() ? "<li>nog geen</li>" : rows))};
}

// Any parse error gives 400 with the parser's message. The body must be an object with an events
// array, stored as one batch and counted in the reply, e.g. {"events":[1,2]} gives {"accepted":2}.
WebAppStub::Reply WebAppStub::accept_events(std::string_view body) {
    nlohmann::json batch;
    try {
        batch = nlohmann::json::parse(body);
    } catch (const std::exception& error) {
        report(fmt::format("events refused: {}", error.what()));
        return Reply{400, std::string(kJsonType), json_error(error.what())};
    }
    if (!batch.is_object() || !batch.contains("events") || !batch["events"].is_array()) {
        report("events refused: no \"events\" array");
        return Reply{400, std::string(kJsonType), json_error("no \"events\" array")};
    }
    const std::size_t count = batch["events"].size();
    {
        std::lock_guard lock(mutex_);
        event_batches_.push_back(batch["events"]);
    }
    report(fmt::format("events {}", count));
    return Reply{200, std::string(kJsonType), nlohmann::json{{"accepted", count}}.dump()};
}

// Both endpoint and answer must parse, as in ?endpoint=upload&answer=checkpoint:403; the values
// are percent-decoded, so ':' may also arrive as %3A.
WebAppStub::Reply WebAppStub::control(std::string_view query) {
    const auto endpoint = parse_endpoint(query_value(query, "endpoint").value_or(""));
    const auto answer = parse_answer(query_value(query, "answer").value_or(""));
    if (!endpoint || !answer) {
        return Reply{400, std::string(kJsonType),
                     json_error("use ?endpoint=upload|page|events&answer=normal|stall|<status>|"
                                "html[:<status>]|checkpoint[:<status>]|attention[:<status>]")};
    }
    set_answer(*endpoint, *answer);
    report(fmt::format("answer of {} set", query_value(query, "endpoint").value_or("")));
    return Reply{200, std::string(kJsonType), R"({"ok":true})"};
}

}  // namespace drukvink::webapp_stub

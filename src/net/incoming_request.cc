/*
 * Gives workers a read-only view of a parsed request header and of the body outcome its connection
 * recorded, and turns a worker's answer into HTTP/1.1 bytes handed back to that connection. A
 * request owns its RequestParts until respond() moves them out; destroying or overwriting a
 * request that still holds parts abandons its connection, so a request that holds a connection
 * ends either in send_answer() or in abandon(). Keep-alive is granted only when the body was read
 * to its end and the parts allow it.
 */
#include <fmt/format.h>

#include "net/header_text.h"
#include "net/http_connection.h"
#include "net/http_server.h"

namespace drukvink::net {

namespace http = boost::beast::http;

namespace {

std::string_view sv(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// The reason phrase is looked up from the status code alone, so a worker cannot choose it.
// Connection: close is written whenever the connection will not be reused, and keep-alive is
// spelled out only for a request below HTTP/1.1 (version 10 for 1.0), which would otherwise close
// by default.
std::string serialize_response(unsigned status, const std::vector<HeaderField>& headers,
                               std::string_view body, bool keep_alive, unsigned request_version) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, sv(reason));
    for (const auto& field : headers) {
        out += fmt::format("{}: {}\r\n", field.name, field.value);
    }
    if (!keep_alive) {
        out += "Connection: close\r\n";
    } else if (request_version < 11) {
        out += "Connection: keep-alive\r\n";
    }
    // The length is the body's byte count, so an empty body still gets Content-Length: 0 and the
    // client knows where the answer ends.
    out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    out.append(body);
    return out;
}

}  // namespace

// --- RequestHead ---

std::string_view RequestHead::method() const {
    return sv(parts_->header.method_string());
}

std::string_view RequestHead::target() const {
    return sv(parts_->header.target());
}

std::vector<HeaderField> RequestHead::headers() const {
    std::vector<HeaderField> fields;
    for (const auto& field : parts_->header) {
        fields.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    return fields;
}

// Each field is scanned in order, and the first match answers true, so a name that is present more
// than once is found by its first occurrence.
bool RequestHead::has_header(std::string_view name) const {
    for (const auto& field : parts_->header) {
        if (iequals(sv(field.name_string()), name)) {
            return true;
        }
    }
    return false;
}

// --- IncomingRequest ---

IncomingRequest::IncomingRequest(std::unique_ptr<RequestParts> parts) : parts_(std::move(parts)) {}
IncomingRequest::IncomingRequest(IncomingRequest&&) noexcept = default;
// The request being overwritten may still own a connection that nobody will answer, so that
// connection is abandoned before the other's parts are taken. The self-assignment check keeps a
// request from abandoning its own connection.
IncomingRequest& IncomingRequest::operator=(IncomingRequest&& other) noexcept {
    if (this != &other) {
        if (parts_ && parts_->connection) parts_->connection->abandon();
        parts_ = std::move(other.parts_);
    }
    return *this;
}
IncomingRequest::~IncomingRequest() {
    if (parts_ && parts_->connection) {
        parts_->connection->abandon();
    }
}

BodyOutcome IncomingRequest::body_outcome() const {
    return parts_->outcome;
}

const std::string& IncomingRequest::body() const {
    return parts_->body;
}

// The body is moved out, so what body() returns afterwards is not to be relied on.
std::string IncomingRequest::take_body() {
    return std::move(parts_->body);
}

std::uint64_t IncomingRequest::body_length() const {
    return parts_->body_length;
}

const std::string& IncomingRequest::body_failure() const {
    return parts_->failure;
}

void IncomingRequest::release_read_budget() {
    parts_->budget.release();
}

void IncomingRequest::respond(unsigned status, const std::vector<HeaderField>& headers,
                              std::string_view body) {
    // Moving the parts out first leaves this request empty, so its destructor does not abandon the
    // connection that is about to be answered.
    const auto parts = std::move(parts_);
    // Only a body read to its end leaves the connection ready for the next request.
    const bool read_whole =
        parts->outcome == BodyOutcome::Complete || parts->outcome == BodyOutcome::Oversized;
    // For example, an Oversized body on a keep-alive request keeps the connection open, while
    // TooLarge, Failed or NotRead always closes it, because unread body bytes would otherwise be
    // taken for the next request.
    const bool keep_alive = read_whole && parts->keep_alive;
    auto answer = serialize_response(status, headers, body, keep_alive, parts->header.version());
    const auto connection = std::move(parts->connection);
    connection->send_answer(std::move(answer), keep_alive);
}

}  // namespace drukvink::net

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "util/result.h"

namespace drukvink::webapp_stub {

// The three places the program talks to.
enum class Endpoint {
    Upload,   // POST /api/print-jobs
    JobPage,  // GET /print?jobId=…
    Events,   // POST /api/drukvink/events
};

// How an endpoint answers: as the web app would, or with a failure a developer wants to see.
struct Answer {
    enum class Kind {
        Normal,  // do the endpoint's work
        Fixed,   // the given status, content type and body
        Stall,   // never answer; the request is held until the stub stops
    };
    Kind kind = Kind::Normal;
    unsigned status = 200;
    std::string content_type;
    std::string body;
    // How long the endpoint waits before it answers: a slow web app.
    std::chrono::milliseconds delay{0};

    static Answer normal() { return {}; }
    static Answer fixed(unsigned status, std::string body = {},
                        std::string content_type = "text/plain; charset=utf-8");
    // An ordinary error page of the hosting platform.
    static Answer html(unsigned status = 500);
    // The bot-protection page a hosting platform shows instead of the app.
    static Answer checkpoint(unsigned status = 403);
    // The same kind of page from another provider, whose title differs.
    static Answer attention_required(unsigned status = 503);
    static Answer stall() { return {.kind = Kind::Stall}; }
};

// Reads an answer from the command line or the control endpoint: "normal", a status ("500"),
// "html", "checkpoint", "attention", each optionally with ":<status>", or "stall"; any but
// "stall" may end in "@<milliseconds>" to answer that much later ("normal@3000").
[[nodiscard]] std::optional<Answer> parse_answer(std::string_view text);
[[nodiscard]] std::optional<Endpoint> parse_endpoint(std::string_view text);

// A PDF the upload endpoint accepted.
struct StoredJob {
    std::string id;
    std::string file_name;     // as the multipart part named it
    std::string content_type;  // of the part
    std::filesystem::path file;
    std::size_t bytes = 0;
};

// Every request as it arrived, body included when the stub keeps bodies.
struct ReceivedRequest {
    std::string method;
    std::string target;
    std::vector<net::HeaderField> headers;
    std::string body;
    std::size_t body_bytes = 0;
    // When the last body byte arrived, on the monotonic clock.
    std::chrono::steady_clock::time_point complete;

    // The first header of that name (compared without regard to case), or empty.
    [[nodiscard]] std::string header(std::string_view name) const;
};

// One file part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> file_name;
    std::string content_type;
    std::string_view content;
};

// The boundary parameter of a multipart/form-data content type, or none.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);

// Splits a multipart body into its parts (views into `body`); the failure names what is wrong.
[[nodiscard]] Result<std::vector<FormPart>> parse_multipart(std::string_view body,
                                                            std::string_view boundary);

// A stand-in of the web app on a loopback port: it takes uploads, shows their pages and
// collects telemetry batches, and can be told to fail in the ways the real one does.
class WebAppStub {
public:
    struct Options {
        std::uint16_t port = 0;             // 0 picks a free one
        std::filesystem::path storage_dir;  // where accepted PDFs go; created when missing
        // Whether received bodies are kept in requests(); off for big benchmark uploads.
        bool keep_bodies = true;
        // Told about every stored upload, telemetry batch and refused request, one line each.
        std::function<void(const std::string& line)> report;
    };

    [[nodiscard]] static Result<std::unique_ptr<WebAppStub>> start(Options options);

    // Stops listening, lets stalled requests go and joins the workers.
    ~WebAppStub();
    WebAppStub(const WebAppStub&) = delete;
    WebAppStub& operator=(const WebAppStub&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>", the base URL to give the program.
    [[nodiscard]] std::string base_url() const;

    void set_answer(Endpoint endpoint, Answer answer);

    [[nodiscard]] std::vector<StoredJob> jobs() const;
    [[nodiscard]] std::vector<ReceivedRequest> requests() const;
    // The "events" arrays of the telemetry batches received, oldest first.
    [[nodiscard]] std::vector<nlohmann::json> event_batches() const;

    // Waits until at least `count` requests have been received completely.
    [[nodiscard]] bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const;

private:
    explicit WebAppStub(Options options);

    struct Reply {
        unsigned status = 200;
        std::string content_type;
        std::string body;
    };

    void serve();
    // Waits for the duration, or until the stub stops.
    void pause(std::chrono::milliseconds duration);
    void handle(net::IncomingRequest request);
    [[nodiscard]] std::optional<Reply> route(const ReceivedRequest& request, std::string_view body);
    [[nodiscard]] Reply accept_upload(const ReceivedRequest& request, std::string_view body);
    [[nodiscard]] Reply job_page(std::string_view query) const;
    [[nodiscard]] Reply job_file(std::string_view name) const;
    [[nodiscard]] Reply index_page() const;
    [[nodiscard]] Reply accept_events(std::string_view body);
    [[nodiscard]] Reply control(std::string_view query);
    [[nodiscard]] Answer answer_for(Endpoint endpoint) const;
    void stall();
    void report(const std::string& line) const;

    Options options_;
    std::unique_ptr<net::HttpServer> http_;
    std::vector<std::thread> workers_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<Endpoint, Answer> answers_;
    std::vector<StoredJob> jobs_;
    std::vector<ReceivedRequest> requests_;
    std::vector<nlohmann::json> event_batches_;
    unsigned next_job_ = 1;
};

}  // namespace drukvink::webapp_stub

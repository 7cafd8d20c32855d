// Uploads and telemetry reach the web app through the proxy the environment names, as every
// other program on a network that needs one does.
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.h"
#include "support/sandbox.h"
#include "telemetry/delivery.h"
#include "upload/upload.h"

namespace drukvink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(ThroughAProxy, UploadsAndTelemetryGoWhereTheEnvironmentSays) {
    std::mutex mutex;
    std::vector<std::string> targets;
    test_support::LoopbackServer proxy(
        [&](const test_support::SeenRequest& request, net::IncomingRequest& reply) {
            {
                std::lock_guard lock(mutex);
                targets.push_back(request.target);
            }
            reply.respond(200, {{"Content-Type", "application/json"}}, R"({"jobId":"p-1"})");
        });
    test_support::Sandbox sandbox;
    test_support::ScopedEnv http_proxy{"http_proxy", proxy.url()};
    // The web app's name resolves nowhere: only the proxy can carry these requests.
    const std::string base_url = "http://webapp.invalid";

    const auto uploaded = upload::upload_job("%PDF-1.4\n%%EOF\n", "job-1.pdf",
                                             {.url = base_url + "/api/print-jobs", .timeout = 10s});
    ASSERT_TRUE(uploaded) << uploaded.error().message;
    EXPECT_EQ(*uploaded, "p-1");

    sandbox.write("telemetry-queue.jsonl",
                  R"({"id":"e-1","type":"launch","occurredAt":"2026-01-01T00:00:00.000Z"})"
                  "\n");
    telemetry::flush_queue({.queue_dir = sandbox.path(),
                            .endpoint = base_url + "/api/drukvink/events",
                            .timeout = 10s});

    std::lock_guard lock(mutex);
    EXPECT_THAT(targets,
                ElementsAre(base_url + "/api/print-jobs", base_url + "/api/drukvink/events"));
}

}  // namespace
}  // namespace drukvink

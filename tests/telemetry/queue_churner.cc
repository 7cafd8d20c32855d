// Flushes the telemetry queue in a loop until it is killed, so a test can kill it at random
// moments of its rewrites. Arguments: the queue's directory and the events endpoint.

#include <unistd.h>

#include <cstdio>
#include <string>

#include "telemetry/delivery.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s <queue dir> <endpoint>\n", argv[0]);
        return 2;
    }
    const drukvink::telemetry::DeliveryOptions options{
        .queue_dir = argv[1],
        .endpoint = argv[2],
        .timeout = std::chrono::seconds(5),
    };
    // Tells the test that start-up is over, so its random kill lands in the flushing.
    (void)::write(STDOUT_FILENO, "\n", 1);
    for (;;) {
        drukvink::telemetry::flush_queue(options);
    }
}

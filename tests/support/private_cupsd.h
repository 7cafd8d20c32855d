#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "util/result.h"

namespace drukvink::test_support {

// A CUPS scheduler of the test's own: its configuration, state, cache, spool, logs and
// temporary files live in a fresh directory under /tmp, and it listens on a Unix socket there
// (and, when asked, on a free port of 127.0.0.1). The machine's own scheduler is never touched.
//
// While the fixture lives, CUPS_SERVER points at its socket, so every CUPS tool this process
// starts (lpstat, lpadmin, cancel, lp) talks to it. Hence one at a time per process. Going
// away stops the scheduler by its process id (SIGTERM, then SIGKILL after a bounded wait),
// restores CUPS_SERVER and removes the directory.
//
// Works as root (the scheduler's helpers then run as "lp", since cupsd refuses User root) and
// as an ordinary user. A later test can point a queue at our own IPP server with
//   cupsd->run("lpadmin", {"-p", "q", "-E", "-v", "ipp://127.0.0.1:<port>/ipp/print",
//                          "-m", "everywhere"});
// the scheduler then asks that server for its attributes itself, in the background: print to
// the queue after wait_for_driver("q").
class PrivateCupsd {
public:
    struct Options {
        bool listen_on_loopback = false;  // also listen on 127.0.0.1 at a free port
        // Adding, changing and deleting printers takes the scheduler's system group (this
        // process's group), as on an installed system; everything else stays open to all.
        bool admin_only = false;
        // The scheduler runs with the configuration Debian installs, so a test meets the
        // authorization a user's machine applies: cupsd.conf.default's DefaultAuthType Basic,
        // Location blocks and its default, authenticated and kerberos policies verbatim, and
        // SystemGroup root lpadmin with PeerCred on. Only what cannot hold for a private
        // scheduler differs: it listens on the private socket (and port) instead of
        // localhost:631, browses nothing (no Avahi here), never exits when idle, logs at info
        // and every access, and keeps FileDevice on for queues to file:///dev/null.
        // admin_only has no effect then: the stock policies already keep administration to
        // the system group.
        bool stock_configuration = false;
    };

    // What a tool run printed (standard output and error together) and how it ended.
    struct ToolRun {
        int exit_code = -1;  // -1 when it could not start or was ended by a signal
        std::string output;
    };

    // Starts the scheduler and waits (boundedly) until it answers. The failure text carries
    // the end of the scheduler's error log.
    [[nodiscard]] static Result<std::unique_ptr<PrivateCupsd>> start(Options options);
    [[nodiscard]] static Result<std::unique_ptr<PrivateCupsd>> start() { return start({}); }

    ~PrivateCupsd();
    PrivateCupsd(const PrivateCupsd&) = delete;
    PrivateCupsd& operator=(const PrivateCupsd&) = delete;

    [[nodiscard]] const std::filesystem::path& directory() const { return dir_; }
    [[nodiscard]] std::filesystem::path socket_path() const { return dir_ / "cups.sock"; }
    [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Runs a CUPS tool against this scheduler in the C locale; a bare name is looked up in the
    // system directories (lpadmin lives in /usr/sbin), not on the test's search path.
    [[nodiscard]] ToolRun run(const std::string& program,
                              const std::vector<std::string>& arguments) const;

    // One of a queue's attributes as lpoptions shows it, unquoted; empty when it has none.
    [[nodiscard]] std::string queue_attribute(const std::string& queue,
                                              const std::string& name) const;

    // Waits (boundedly) until the scheduler has made a queue's driver from the printer's own
    // attributes. For a queue added with -m everywhere it does so in the background, after
    // lpadmin has returned; a job sent before then is aborted as one it cannot convert.
    [[nodiscard]] bool wait_for_driver(const std::string& queue) const;

    [[nodiscard]] std::string error_log() const;
    [[nodiscard]] std::string access_log() const;

private:
    PrivateCupsd() = default;
    [[nodiscard]] Result<void> launch(const Options& options);
    [[nodiscard]] Result<void> write_configuration(const Options& options) const;
    [[nodiscard]] Result<void> wait_until_answering();
    void stop();

    std::filesystem::path dir_;
    std::optional<std::uint16_t> port_;
    pid_t pid_ = -1;
    std::optional<ScopedEnv> cups_server_;
};

}  // namespace drukvink::test_support

/*
 * Starts and tears down a private CUPS scheduler for tests. start builds a PrivateCupsd and calls
 * launch, which makes a mode-0755 directory under /tmp, optionally picks a loopback port, writes
 * cupsd.conf and cups-files.conf, spawns cupsd in the foreground, sets CUPS_SERVER to its socket
 * and polls lpstat -r until the scheduler answers. run spawns tools with a C-locale environment
 * and captures their output through a pipe. The destructor kills the scheduler's descendants,
 * stops the scheduler within a bounded wait, drops the CUPS_SERVER setting and deletes the
 * directory.
 */
#include "support/private_cupsd.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <sstream>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include "support/ports.h"
#include "support/wait.h"
#include "util/child_process.h"
#include "util/file_io.h"

extern char** environ;

namespace drukvink::test_support {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCupsd = "/usr/sbin/cupsd";
constexpr const char* kServerBin = "/usr/lib/cups";
constexpr const char* kDataDir = "/usr/share/cups";
// resolve_tool searches these directories in this order for a bare program name.
constexpr const char* kToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};

// The scheduler configuration Debian installs as /etc/cups/cupsd.conf.
constexpr const char* kStockCupsdConf = "/usr/share/cups/cupsd.conf.default";
// Its directives a private scheduler states itself: where it listens, what it announces on the
// network, its exit when idle (for on-demand starts) and how much it logs.
constexpr std::string_view kReplacedStockDirectives[] = {"Listen",      "Port",
                                                         "SSLListen",   "SSLPort",
                                                         "Browsing",    "BrowseLocalProtocols",
                                                         "BrowseWebIF", "IdleExitTimeout",
                                                         "LogLevel",    "AccessLogLevel"};

// Generous bounds for a loaded machine; a healthy scheduler needs a fraction of them.
constexpr auto kStartLimit = 20s;
constexpr auto kStopLimit = 10s;

// The identity the scheduler runs its helpers under. cupsd refuses User root, so as root the
// print system's own "lp" account serves; an ordinary user keeps itself.
struct Identity {
    // Written to cupsd's User directive in cups-files.conf.
    std::string user;
    std::string group;
    // The process's own effective group. It always ends up in SystemGroup.
    std::string system_group;
};

struct Account {
    std::string name;
    gid_t gid;
};

// Looks an account up by name, or by user id when no name is given.
std::optional<Account> find_account(const char* name, uid_t uid) {
    // The buffer has a fixed 16 KiB. An entry larger than that makes the lookup fail with ERANGE,
    // which is reported the same as no account.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    // The uid is used only when name is null.
    const int rc = name != nullptr
                       ? ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                       : ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    // A nonzero rc is an error and a null found means no such entry. Both give nullopt.
    if (rc != 0 || found == nullptr) {
        return std::nullopt;
    }
    return Account{.name = found->pw_name, .gid = found->pw_gid};
}

std::optional<std::string> group_name(gid_t gid) {
    std::vector<char> buffer(16384);
    group entry{};
    group* found = nullptr;
    if (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    return std::string(found->gr_name);
}

Result<Identity> scheduler_identity() {
    const bool root = ::geteuid() == 0;
    // As root, helpers run as "lp", with "nobody" as the fallback. Otherwise they run as the
    // effective user's own account. The 0 passed along with a name is unused.
    auto account = root ? find_account("lp", 0) : find_account(nullptr, ::geteuid());
    if (!account && root) {
        account = find_account("nobody", 0);
    }
    if (!account) {
        return failure("no account for the scheduler's helpers");
    }
    auto helper_group = group_name(account->gid);
    // The helpers' group is the account's primary group. If either group id has no name, the
    // set-up fails.
    auto own_group = group_name(::getegid());
    if (!helper_group || !own_group) {
        return failure("no group for the scheduler");
    }
    return Identity{.user = account->name, .group = *helper_group, .system_group = *own_group};
}

bool accepts_connections(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const sockaddr_in address = loopback_address(port);
    return fd.valid() &&
           ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The pointers point into the strings in texts, so texts must outlive the result and must not be
// changed. The trailing nullptr ends the array, as exec-style calls require.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (std::string& text : texts) {
        result.push_back(text.data());
    }
    result.push_back(nullptr);
    return result;
}

// Starts a program with standard input from /dev/null and both output streams on `output`.
Result<pid_t> spawn(std::vector<std::string> argv, int output) {
    // The C locale, so tool output reads the same everywhere.
    std::vector<std::string> env = c_locale_environment();
    // argv and env are this function's own copies, so the buffers the pointers refer to stay valid
    // until posix_spawn has returned.
    std::vector<char*> argv_pointers = pointers(argv);
    std::vector<char*> env_pointers = pointers(env);
    // In the child, addclosefrom_np closes every descriptor above stderr. Pipe ends and other
    // files the test has open therefore do not reach cupsd or a tool.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    // posix_spawn does not search a path, so argv[0] must already name the file. For tools,
    // resolve_tool supplies a full path. rc carries the error number, not errno.
    const int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argv_pointers.data(),
                                 env_pointers.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        return failure(fmt::format("{}: {}", argv[0], errno_text(rc)));
    }
    return pid;
}

// A name containing a slash is used as given. A bare name becomes the first executable match in
// kToolDirs, so lpadmin becomes /usr/sbin/lpadmin. With no match the name is returned unchanged,
// and posix_spawn then treats it as relative to the working directory.
std::string resolve_tool(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    for (const char* dir : kToolDirs) {
        const auto candidate = std::filesystem::path(dir) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return program;
}

std::string last_lines(const std::string& text, std::size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(std::move(line));
    }
    std::string tail;
    for (std::size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
        tail += lines[i] + "\n";
    }
    return tail;
}

// The processes below `root` (children, their children, ...), from /proc.
std::vector<pid_t> descendants(pid_t root) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // process, its parent
    std::error_code ec;
    // If /proc cannot be opened, ec is set and the loop does not run. A process that ends during
    // the scan has no readable stat and is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        // Only entries whose names are all digits are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = read_file(entry.path() / "stat", 4096);
        if (!stat) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        // After the last ')' come the state and then the parent id, the two fields read next.
        std::istringstream fields(stat->substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) parents.emplace_back(std::stoi(name), parent);
    }
    // found grows while it is being scanned, so each newly found child's own children are
    // collected when its turn comes. Any depth is reached this way.
    std::vector<pid_t> found = {root};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [process, parent] : parents) {
            if (parent == found[i]) found.push_back(process);
        }
    }
    // root itself is dropped, so only its descendants are returned.
    found.erase(found.begin());
    return found;
}

bool same_directive(std::string_view a, std::string_view b) {
    // Compares the two names byte by byte, ignoring ASCII case, and only when their lengths are
    // equal.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The stock cupsd.conf with `own` in place of the directives above; every Location and Policy
// block stays as installed.
Result<std::string> stock_cupsd_conf(const std::string& own) {
    auto stock = read_file(kStockCupsdConf, 1 << 20);
    if (!stock) {
        return failure(fmt::format("{}: {}", kStockCupsdConf, stock.error()));
    }
    // own comes first, so the private Listen and logging lines come before all stock content.
    std::string conf = own;
    std::istringstream in(*stock);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string directive;
        // The first word of each line is taken as its directive. A line whose first word is a
        // replaced directive is dropped, however it is indented. Every other line is copied,
        // including comments, blank lines and block contents.
        words >> directive;
        const bool replaced = std::ranges::any_of(
            kReplacedStockDirectives, [&](auto name) { return same_directive(directive, name); });
        if (!replaced) {
            conf += line + "\n";
        }
    }
    return conf;
}

}  // namespace

Result<std::unique_ptr<PrivateCupsd>> PrivateCupsd::start(Options options) {
    // Uses new rather than make_unique because the constructor is private.
    std::unique_ptr<PrivateCupsd> cupsd(new PrivateCupsd());
    // The error log is read into the message before cupsd is destroyed on return.
    if (auto launched = cupsd->launch(options); !launched) {
        // Going away stops whatever did start and removes the directory.
        return failure(fmt::format("private cupsd: {}\n--- error_log (end) ---\n{}",
                                   launched.error(), last_lines(cupsd->error_log(), 30)));
    }
    return cupsd;
}

Result<void> PrivateCupsd::launch(const Options& options) {
    // Under /tmp rather than $TMPDIR: the socket path must stay short, and the scheduler's
    // unprivileged helpers must be able to reach the spool through every parent directory.
    std::string pattern = "/tmp/drukvink-cupsd-XXXXXX";
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700. The chmod to
    // 0755 that follows lets the helpers' account get through it.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return failure(fmt::format("mkdtemp: {}", errno_text(errno)));
    }
    dir_ = pattern;
    ::chmod(dir_.c_str(), 0755);
    for (const char* sub : {"log", "cache", "state", "ppd", "spool", "spool/temp"}) {
        std::filesystem::create_directories(dir_ / sub);
    }
    if (options.listen_on_loopback) {
        // The port is chosen before the configuration is written, because write_configuration adds
        // a Listen line for it.
        port_ = free_loopback_port();
    }
    if (auto written = write_configuration(options); !written) {
        return written;
    }

    // The descriptor is close-on-exec, but spawn copies it onto the child's stdout and stderr, and
    // those copies survive exec.
    UniqueFd output(::open((dir_ / "log" / "cupsd.out").c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!output.valid()) {
        return failure(fmt::format("cupsd.out: {}", errno_text(errno)));
    }
    // -f keeps cupsd in the foreground, so the spawned pid is the scheduler itself. stop and
    // wait_until_answering rely on that when they signal and reap it.
    auto pid = spawn({kCupsd, "-f", "-c", dir_ / "cupsd.conf", "-s", dir_ / "cups-files.conf"},
                     output.get());
    if (!pid) {
        return failure(pid.error());
    }
    pid_ = *pid;
    // Set only once a scheduler process exists, and reset by the destructor.
    cups_server_.emplace("CUPS_SERVER", socket_path().string());
    return wait_until_answering();
}

Result<void> PrivateCupsd::write_configuration(const Options& options) const {
    // sun_path must also hold the terminating NUL, hence the >=. A 108-byte field takes at most
    // 107 characters of path.
    if (socket_path().string().size() >= sizeof(sockaddr_un::sun_path)) {
        return failure(fmt::format("socket path too long: {}", socket_path().string()));
    }
    auto identity = scheduler_identity();
    if (!identity) {
        return failure(identity.error());
    }
    // The socket is always listened on. The port is added only when launch picked one.
    std::string cupsd_conf = fmt::format("Listen {}\n", socket_path().string());
    if (port_) {
        cupsd_conf += fmt::format("Listen 127.0.0.1:{}\n", *port_);
    }
    std::string system_groups = identity->system_group;
    std::string stock_files_conf;
    if (options.stock_configuration) {
        // The stock text loses every directive in kReplacedStockDirectives. Of those, only Listen,
        // Browsing, LogLevel and AccessLogLevel are stated again here.
        auto stock = stock_cupsd_conf(cupsd_conf +
                                      "Browsing Off\n"
                                      "LogLevel info\n"
                                      "AccessLogLevel all\n");
        if (!stock) {
            return failure(stock.error());
        }
        cupsd_conf = std::move(*stock);
        // Debian's system groups, and this process's group when it is neither, so a test run
        // by an ordinary user can still administer its scheduler.
        system_groups = "root lpadmin";
        // A process whose group is "staff" gets "root lpadmin staff". Root's own group gets no
        // duplicate entry.
        if (identity->system_group != "root" && identity->system_group != "lpadmin") {
            system_groups += " " + identity->system_group;
        }
        // Reaches cups-files.conf through the {stock} field below. The non-stock set-up leaves
        // that field empty.
        stock_files_conf = "PeerCred on\n";
    } else {
        // No authentication elsewhere: only this test talks to the scheduler. Over the local
        // socket the scheduler knows the caller's account from the socket itself.
        const std::string admin_limit =
            options.admin_only ? "  <Limit CUPS-Add-Modify-Printer CUPS-Delete-Printer "
                                 "CUPS-Add-Modify-Class CUPS-Delete-Class CUPS-Set-Default>\n"
                                 "    AuthType Default\n"
                                 "    Require user @SYSTEM\n"
                                 "    Order deny,allow\n"
                                 "  </Limit>\n"
                               : "";
        // The Limit All block has no Require, so any operation not limited above is open to every
        // caller.
        cupsd_conf +=
            "Browsing Off\n"
            "DefaultShared No\n"
            "WebInterface No\n"
            "LogLevel info\n"
            "AccessLogLevel all\n"
            "MaxLogSize 0\n"
            "<Policy default>\n"
            "  JobPrivateAccess default\n"
            "  JobPrivateValues default\n"
            "  SubscriptionPrivateAccess default\n"
            "  SubscriptionPrivateValues default\n" +
            admin_limit +
            "  <Limit All>\n"
            "    Order deny,allow\n"
            "  </Limit>\n"
            "</Policy>\n";
    }
    // FileDevice lets tests add queues that print to file:///dev/null.
    const std::string files_conf = fmt::format(
        "User {user}\n"
        "Group {group}\n"
        "SystemGroup {system_groups}\n"
        "{stock}"
        "FileDevice Yes\n"
        "Printcap {dir}/printcap\n"
        "ServerRoot {dir}\n"
        "StateDir {dir}/state\n"
        "CacheDir {dir}/cache\n"
        "RequestRoot {dir}/spool\n"
        "TempDir {dir}/spool/temp\n"
        "AccessLog {dir}/log/access_log\n"
        "ErrorLog {dir}/log/error_log\n"
        "PageLog {dir}/log/page_log\n"
        "ServerBin {server_bin}\n"
        "DataDir {data}\n"
        "DocumentRoot {data}/doc-root\n",
        fmt::arg("user", identity->user), fmt::arg("group", identity->group),
        fmt::arg("system_groups", system_groups), fmt::arg("stock", stock_files_conf),
        fmt::arg("dir", dir_.string()), fmt::arg("server_bin", kServerBin),
        fmt::arg("data", kDataDir));
    // Both files are written only after every check above has passed. A failed write makes launch
    // return before cupsd is spawned.
    if (auto written = write_file(dir_ / "cupsd.conf", cupsd_conf); !written) {
        return failure("cupsd.conf: " + written.error());
    }
    if (auto written = write_file(dir_ / "cups-files.conf", files_conf); !written) {
        return failure("cups-files.conf: " + written.error());
    }
    return {};
}

Result<void> PrivateCupsd::wait_until_answering() {
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    for (;;) {
        int status = 0;
        // A successful WNOHANG reap means cupsd has already exited. pid_ is cleared so that stop
        // does not signal an id that was reaped.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return failure(fmt::format("cupsd ended at start ({}): {}",
                                       WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                                       slurp(dir_ / "log" / "cupsd.out").value_or("")));
        }
        // Both checks must pass: lpstat must print exactly this line, and when a port is in use, a
        // TCP connect to it must also succeed.
        const ToolRun probe = run("lpstat", {"-r"});
        if (probe.exit_code == 0 && probe.output == "scheduler is running\n" &&
            (!port_ || accepts_connections(*port_))) {
            return {};
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // The failure text carries the output of the last probe.
            return failure(fmt::format("no answer within {}s; last lpstat -r: {}",
                                       kStartLimit.count(), probe.output));
        }
        // Polls every 50 ms, so there are at most about 400 probes before kStartLimit runs out.
        std::this_thread::sleep_for(50ms);
    }
}

PrivateCupsd::~PrivateCupsd() {
    // stop returns at once when no scheduler runs, so an instance whose launch failed still
    // reaches the cleanup below.
    stop();
    // Dropped before the directory is removed.
    cups_server_.reset();
    std::error_code ignored;
    // dir_ is empty when mkdtemp failed, and then nothing is removed. Removal errors are ignored.
    if (!dir_.empty()) {
        std::filesystem::remove_all(dir_, ignored);
    }
}

void PrivateCupsd::stop() {
    // pid_ is -1 when the scheduler was never started, has already been stopped, or exited during
    // start.
    if (pid_ <= 0) {
        return;
    }
    // The scheduler's filters and backends go first, by their ids: a backend whose printer has
    // gone would otherwise spend a minute trying to reach it after the scheduler asked it to
    // stop, and it holds the test's output open meanwhile.
    for (const pid_t child : descendants(pid_)) {
        ::kill(child, SIGKILL);
    }
    ::kill(pid_, SIGTERM);
    // Polls every 10 ms for up to kStopLimit. On timeout, SIGKILL and a blocking waitpid reap the
    // scheduler.
    const auto deadline = std::chrono::steady_clock::now() + kStopLimit;
    int status = 0;
    // waitpid returns 0 while cupsd still runs. Its pid, or -1 on error, ends the loop.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    pid_ = -1;
}

PrivateCupsd::ToolRun PrivateCupsd::run(const std::string& program,
                                        const std::vector<std::string>& arguments) const {
    int fds[2];
    // A pipe failure is reported as exit_code -1 with the error text as the output, the same as a
    // failed start.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return {.exit_code = -1, .output = errno_text(errno)};
    }
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);
    std::vector<std::string> argv = {resolve_tool(program)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto pid = spawn(std::move(argv), write_end.get());
    // The parent's write end closes right after the spawn. Reading then ends once the child, and
    // anything it passed the pipe on to, has closed the pipe.
    write_end.reset();
    if (!pid) {
        return {.exit_code = -1, .output = pid.error()};
    }
    ToolRun result;
    char buffer[4096];
    // Reads until end of file and retries on EINTR. Any other read error stops the loop with
    // whatever has been gathered.
    for (;;) {
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    int status = 0;
    // The blocking wait is retried on EINTR. A tool ended by a signal gets exit_code -1.
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string PrivateCupsd::queue_attribute(const std::string& queue, const std::string& name) const {
    // lpoptions -p prints the queue's options as name=value pairs separated by spaces, and find
    // takes the first occurrence of name=.
    const std::string shown = run("lpoptions", {"-p", queue}).output;
    const auto at = shown.find(name + "=");
    if (at == std::string::npos) {
        return {};
    }
    std::string value = shown.substr(at + name.size() + 1);
    // A value with spaces is quoted: 'tronkveld Virtual Printer'.
    if (value.starts_with('\'')) {
        // For a quoted value, returns the text between the opening quote and the next quote.
        return value.substr(1, value.find('\'', 1) - 1);
    }
    // For an unquoted value, returns the text up to the next space or newline, or the rest if
    // neither follows.
    return value.substr(0, value.find_first_of(" \n"));
}

bool PrivateCupsd::wait_for_driver(const std::string& queue) const {
    // Until then the queue is a raw one without a make and model of its own.
    return eventually(
        [&] {
            return queue_attribute(queue, "printer-make-and-model").ends_with(" - IPP Everywhere");
        },
        std::chrono::seconds(30));
}

std::string PrivateCupsd::error_log() const {
    // A missing or unreadable log gives an empty string, as it does in access_log.
    return slurp(dir_ / "log" / "error_log").value_or("");
}

std::string PrivateCupsd::access_log() const {
    return slurp(dir_ / "log" / "access_log").value_or("");
}

}  // namespace drukvink::test_support

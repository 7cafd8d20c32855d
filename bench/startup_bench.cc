// Start-up cost of the real drukvink on a private desktop (tests/gtk/program_desktop.h), per
// run: from exec to the IPP service accepting connections on 127.0.0.1:6310, from exec to the
// status window mapped on the X display, and memory and processor use once the program idles,
// in five situations: the window shown and active (auto-start off: the program run from the
// build tree), the window shown with another window active (aside), the window shown and then
// closed (hidden), closed and opened again by a second launch (reopened; its window time is
// from that launch), and the window never made (auto-start active through a login item written
// beforehand). Run through bench/startup.sh. DRUKVINK_BENCH_SMAPS=1 lists the program's largest
// mappings by PSS at the end of each run, on standard error.
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <netinet/in.h>

#include "gtk/loopback_namespace.h"
#include "gtk/program_desktop.h"

namespace {

using drukvink::test_support::ProgramDesktop;
using drukvink::test_support::SpawnedProcess;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kIdle = 10s;

enum class Mode { Visible, Aside, Hidden, Reopened, Autostart };

const char* mode_name(Mode mode) {
    switch (mode) {
        case Mode::Visible:
            return "visible";
        case Mode::Aside:
            return "aside";
        case Mode::Hidden:
            return "hidden";
        case Mode::Reopened:
            return "reopened";
        case Mode::Autostart:
        default:
            return "autostart";
    }
}

bool port_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// Whether a mapped top-level window has the title; asked straight of the X server, which is
// cheap enough to do every millisecond.
bool window_mapped(Display* display, const char* title) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0) {
        return false;
    }
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes{};
        char* name = nullptr;
        if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
            attributes.map_state == IsViewable && XFetchName(display, children[i], &name) != 0) {
            found = std::string(name) == title;
            XFree(name);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree = {root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        std::ifstream tasks("/proc/" + std::to_string(tree[i]) + "/task/" +
                            std::to_string(tree[i]) + "/children");
        for (pid_t child = 0; tasks >> child;)
            tree.push_back(child);
    }
    return tree;
}

// A "Name:   1234 kB" field of a /proc file, in kB; zero when absent.
long field_kb(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
    }
    return 0;
}

// Processor time (user and system) the processes have used so far, in clock ticks.
long cpu_ticks(const std::vector<pid_t>& processes) {
    long ticks = 0;
    for (const pid_t pid : processes) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The fields after the command name, which may hold spaces, start after its ')'.
        const std::size_t end = stat.rfind(')');
        if (end == std::string::npos) continue;
        std::istringstream fields(stat.substr(end + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        // state is field 3; utime and stime are fields 14 and 15.
        for (int number = 3; number <= 13 && fields >> field; ++number) {
        }
        fields >> utime >> stime;
        ticks += utime + stime;
    }
    return ticks;
}

struct Memory {
    long main_rss_kb = 0;
    long main_pss_kb = 0;
    long tree_rss_kb = 0;
    long tree_pss_kb = 0;
    std::string processes;  // the tree's command names, joined by "+"
};

Memory memory_of(pid_t pid) {
    Memory memory;
    const std::string main = "/proc/" + std::to_string(pid);
    memory.main_rss_kb = field_kb(main + "/status", "VmRSS");
    memory.main_pss_kb = field_kb(main + "/smaps_rollup", "Pss");
    for (const pid_t member : process_tree(pid)) {
        const std::string proc = "/proc/" + std::to_string(member);
        memory.tree_rss_kb += field_kb(proc + "/status", "VmRSS");
        memory.tree_pss_kb += field_kb(proc + "/smaps_rollup", "Pss");
        std::ifstream comm(proc + "/comm");
        std::string name;
        std::getline(comm, name);
        memory.processes += (memory.processes.empty() ? "" : "+") + name;
    }
    return memory;
}

// The process's mappings with the most PSS, on standard error: "smaps <mode> <kB> <file>".
void print_largest_mappings(pid_t pid, Mode mode) {
    constexpr std::size_t kShown = 12;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> pss_kb;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        // A mapping's line starts "start-end perms offset dev inode [path]"; its fields follow.
        const auto dash = line.find('-');
        const bool mapping = dash != std::string::npos && dash > 0 &&
                             std::all_of(line.begin(), line.begin() + static_cast<long>(dash),
                                         [](unsigned char c) { return std::isxdigit(c) != 0; });
        if (mapping) {
            const auto path = line.find_first_of("/[");
            name = path == std::string::npos ? "[anonymous]" : line.substr(path);
        } else if (line.starts_with("Pss:")) {
            pss_kb[name] += std::stol(line.substr(4));
        }
    }
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [file, kb] : pss_kb)
        largest.emplace_back(kb, file);
    std::sort(largest.rbegin(), largest.rend());
    for (std::size_t i = 0; i < std::min(largest.size(), kShown); ++i) {
        std::cerr << "smaps " << mode_name(mode) << " " << largest[i].first << " "
                  << largest[i].second << "\n";
    }
}

// The wall-clock time of the log line whose message is `message`, from its
// "2026-12-13T02:15:27.811Z " stamp; none when there is no such line.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::filesystem::path& log,
                                                               const std::string& message) {
    constexpr std::size_t kStampLength = 25;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.size() < kStampLength || line.substr(kStampLength) != message) continue;
        std::tm parts{};
        int millis = 0;
        if (std::sscanf(line.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &parts.tm_year, &parts.tm_mon,
                        &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec,
                        &millis) != 7) {
            return std::nullopt;
        }
        parts.tm_year -= 1900;
        parts.tm_mon -= 1;
        return std::chrono::system_clock::from_time_t(timegm(&parts)) +
               std::chrono::milliseconds(millis);
    }
    return std::nullopt;
}

struct Run {
    // From exec, in ms: the program's start line and listening line (its log's clock), the port
    // accepting and the window mapped (seen from here); -1 for what did not happen.
    double start_line_ms = -1;
    double listen_line_ms = -1;
    double listening_ms = -1;
    double window_ms = -1;
    Memory memory;
    double idle_cpu_percent = 0;  // of one core, the whole process tree
};

std::optional<Run> run_once(Mode mode) {
    const bool autostart = mode == Mode::Autostart;
    ProgramDesktop desktop;
    if (auto failed = desktop.start(); !failed.empty()) {
        std::cerr << failed << "\n";
        return std::nullopt;
    }
    if (autostart) desktop.enable_autostart();
    Display* display = XOpenDisplay(desktop.session().display_name().c_str());
    if (display == nullptr) return std::nullopt;

    Run run;
    SpawnedProcess program;
    const auto wall_start = std::chrono::system_clock::now();
    const auto start = Clock::now();
    if (auto failed = desktop.launch(program); !failed.empty()) {
        std::cerr << failed << "\n";
        XCloseDisplay(display);
        return std::nullopt;
    }
    const auto since_start = [&start] {
        return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    };
    while (Clock::now() - start < ProgramDesktop::kStartTimeout) {
        if (run.listening_ms < 0 && port_accepts(ProgramDesktop::kIppPort)) {
            run.listening_ms = since_start();
        }
        if (!autostart && run.window_ms < 0 && window_mapped(display, ProgramDesktop::kTitle)) {
            run.window_ms = since_start();
        }
        if (run.listening_ms >= 0 && (autostart || run.window_ms >= 0)) break;
        std::this_thread::sleep_for(1ms);
    }
    XCloseDisplay(display);
    if (run.listening_ms < 0 || (!autostart && run.window_ms < 0)) {
        std::cerr << "the program did not come up in time\n";
        return std::nullopt;
    }
    const auto since_wall_start = [&](const std::string& message) {
        const auto at = logged_at(desktop.data_dir() / "drukvink.log", message);
        return at ? std::chrono::duration<double, std::milli>(*at - wall_start).count() : -1.0;
    };
    run.start_line_ms =
        since_wall_start("tronkveld Drukvink v" DRUKVINK_PROJECT_VERSION " gestart");
    run.listen_line_ms = since_wall_start("IPP server luistert op poort 6310 (IPv4 + IPv6)");

    // Idle: the queue registered, the page settled, then a quiet while.
    if (!desktop.wait_for_log("Printer \"tronkveld\" geregistreerd")) {
        std::cerr << "the queue was not registered\n";
        return std::nullopt;
    }
    SpawnedProcess other_window;
    if (!autostart) {
        auto& session = desktop.session();
        const auto window = session.wait_for_window(ProgramDesktop::kTitle);
        (void)session.wait_until_settled(window, ProgramDesktop::kStartTimeout);
        const bool closes = mode == Mode::Hidden || mode == Mode::Reopened;
        if (closes && (!session.request_close(window) || !drukvink::test_support::eventually([&] {
                return session.find_windows(ProgramDesktop::kTitle).empty();
            }))) {
            std::cerr << "the window did not hide\n";
            return std::nullopt;
        }
        if (mode == Mode::Reopened) {
            // Opened again once the window's web processes have gone.
            (void)drukvink::test_support::eventually(
                [&] { return process_tree(program.pid()).size() == 1; }, 60s);
            SpawnedProcess again;
            Display* reopen_display = XOpenDisplay(session.display_name().c_str());
            const auto relaunched = Clock::now();
            if (reopen_display == nullptr || !desktop.launch(again).empty()) return std::nullopt;
            while (!window_mapped(reopen_display, ProgramDesktop::kTitle) &&
                   Clock::now() - relaunched < ProgramDesktop::kStartTimeout) {
                std::this_thread::sleep_for(1ms);
            }
            run.window_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - relaunched).count();
            XCloseDisplay(reopen_display);
            (void)session.wait_until_settled(session.wait_for_window(ProgramDesktop::kTitle),
                                             ProgramDesktop::kStartTimeout);
        }
        if (mode == Mode::Aside) {
            // The user goes on in another program: its window takes the focus.
            auto environment = desktop.program_environment();
            if (!other_window
                     .start({.argv = {"xmessage", "-geometry", "+600+500", "een ander programma"},
                             .environment = environment})
                     .empty()) {
                return std::nullopt;
            }
            const std::string display_variable = "DISPLAY=" + session.display_name();
            (void)drukvink::test_support::eventually([&] {
                SpawnedProcess focus;
                if (!focus
                         .start(
                             {.argv = {"xdotool", "search", "--class", "xmessage", "windowfocus"},
                              .environment = environment})
                         .empty()) {
                    return false;
                }
                const auto status = focus.wait(5s);
                return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
            });
            std::this_thread::sleep_for(1s);
        }
    }
    const auto tree = process_tree(program.pid());
    const long ticks_before = cpu_ticks(tree);
    std::this_thread::sleep_for(kIdle);
    const long ticks = cpu_ticks(tree) - ticks_before;
    run.idle_cpu_percent = 100.0 * static_cast<double>(ticks) /
                           static_cast<double>(::sysconf(_SC_CLK_TCK)) /
                           std::chrono::duration<double>(kIdle).count();
    run.memory = memory_of(program.pid());
    if (std::getenv("DRUKVINK_BENCH_SMAPS") != nullptr) print_largest_mappings(program.pid(), mode);
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (const std::string problem = drukvink::test_support::loopback_only_problem();
        !problem.empty()) {
        std::cerr << problem << "\n";
        return 1;
    }
    // A window that goes between the look-up and the question is no reason to stop.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    // Times in ms from exec, memory in kB, processor use in % of one core.
    std::printf("%-10s %4s %10s %10s %10s %10s %10s %10s %10s %10s %8s  %s\n", "mode", "run",
                "log_start", "log_listen", "listen", "window", "main_rss", "main_pss", "tree_rss",
                "tree_pss", "idle_cpu", "processes");
    for (const Mode which :
         {Mode::Visible, Mode::Aside, Mode::Hidden, Mode::Reopened, Mode::Autostart}) {
        const char* mode = mode_name(which);
        std::vector<std::vector<double>> columns(9);
        for (int i = 1; i <= runs; ++i) {
            const auto run = run_once(which);
            if (!run) return 1;
            const double values[] = {run->start_line_ms,
                                     run->listen_line_ms,
                                     run->listening_ms,
                                     run->window_ms,
                                     static_cast<double>(run->memory.main_rss_kb),
                                     static_cast<double>(run->memory.main_pss_kb),
                                     static_cast<double>(run->memory.tree_rss_kb),
                                     static_cast<double>(run->memory.tree_pss_kb),
                                     run->idle_cpu_percent};
            std::printf("%-10s %4d", mode, i);
            for (std::size_t c = 0; c < columns.size(); ++c) {
                std::printf(c + 1 < columns.size() ? " %10.0f" : " %8.1f", values[c]);
                columns[c].push_back(values[c]);
            }
            std::printf("  %s\n", run->memory.processes.c_str());
            std::fflush(stdout);
        }
        std::printf("%-10s %4s", mode, "med");
        for (std::size_t c = 0; c < columns.size(); ++c)
            std::printf(c + 1 < columns.size() ? " %10.0f" : " %8.1f", median(columns[c]));
        std::printf("\n");
    }
    return 0;
}

/*
 * Reports whether this process sits in a network namespace whose only interface is loopback, and
 * whether loopback is up. Interface names come from /proc/self/net/dev, and loopback's state from
 * an SIOCGIFFLAGS query on a throwaway datagram socket. loopback_only_problem puts the two checks
 * together and returns an empty string or a message that lists the interfaces it found.
 */
#include "gtk/loopback_namespace.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <net/if.h>

namespace drukvink::test_support {
namespace {

// Interface names of this process's own network namespace (/sys/class/net shows the
// namespace that mounted it, /proc/self/net the caller's).
std::vector<std::string> interfaces() {
    std::vector<std::string> names;
    std::ifstream table("/proc/self/net/dev");
    std::string line;
    // The first two lines of the table are column headings, so they are read and thrown away.
    for (int header = 0; header < 2 && std::getline(table, line); ++header) {
    }
    while (std::getline(table, line)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Names are right-aligned with leading spaces: "    lo: 1234 ..." gives start 4 and colon
        // 6, so the name is "lo".
        const std::size_t start = line.find_first_not_of(' ');
        names.push_back(line.substr(start, colon - start));
    }
    return names;
}

bool loopback_is_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // If the ioctl fails, for example because there is no "lo", loopback counts as down.
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_UP) != 0;
    ::close(fd);
    return up;
}

}  // namespace

std::string loopback_only_problem() {
    const auto names = interfaces();
    // The list must match exactly: one interface, named "lo". Any extra interface, such as eth0,
    // fails the check.
    if (names == std::vector<std::string>{"lo"} && loopback_is_up()) return {};

    std::string problem =
        "These tests start the real program, whose update check reaches for its release host; "
        "they run only in a network namespace of their own that has nothing but loopback. Run "
        "them through ctest or tests/gtk/loopback_only.sh.";
    // If the environment variable is set, its text is added to the message as one more sentence.
    if (const char* reason = std::getenv("DRUKVINK_NO_LOOPBACK_NAMESPACE")) {
        problem += std::string(" ") + reason + ".";
    }
    problem += " Interfaces here:";
    for (const auto& name : names)
        problem += " " + name;
    if (!loopback_is_up()) problem += " (loopback is down)";
    return problem;
}

}  // namespace drukvink::test_support

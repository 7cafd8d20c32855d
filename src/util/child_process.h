#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/file_io.h"
#include "util/result.h"

namespace drukvink {

// Where a child's standard output and standard error go.
enum class ChildOutput {
    Capture,  // each into a pipe of its own that the caller reads
    Discard,  // both into /dev/null
};

// The language a child speaks in.
enum class ChildLocale {
    Inherited,  // this process's environment as it is
    C,          // untranslated messages: LC_ALL=C, every other locale variable left out
};

// The texts as the null-terminated array of pointers that exec and spawn calls take; valid for
// as long as `texts` lives unchanged.
[[nodiscard]] std::vector<char*> exec_pointers(const std::vector<std::string>& texts);

// This process's environment with LC_ALL=C in place of every locale variable.
[[nodiscard]] std::vector<std::string> c_locale_environment();

// A started child process that has not been waited for yet.
struct Child {
    pid_t pid = -1;
    UniqueFd out;  // read end of standard output, when captured
    UniqueFd err;  // read end of standard error, when captured
};

// Starts `program`, looked up on the search path, with `arguments` as its argument list and no
// shell in between. Standard input reads /dev/null, no other descriptor of this process reaches
// the child, and every signal starts at its default action. The failure text is the program
// name and the operating system's error text: "lpadmin: No such file or directory".
[[nodiscard]] Result<Child> spawn_child(std::string_view program,
                                        const std::vector<std::string>& arguments,
                                        ChildOutput output,
                                        ChildLocale locale = ChildLocale::Inherited);

// Waits for the child to end and returns its wait status; the failure is the operating
// system's error text.
[[nodiscard]] Result<int> wait_for_child(pid_t pid);

// How a child ended, as text: "exit status: 1" or "signal: 9".
[[nodiscard]] std::string exit_status_text(int wait_status);

}  // namespace drukvink

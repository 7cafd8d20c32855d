/*
 * Starts helper programs with posix_spawnp under a controlled set of descriptors, signals and
 * locale, and waits for them. spawn_child makes two close-on-exec pipes when output is captured.
 * It plans the child's descriptors and resets every signal to its default with an empty mask. It
 * then builds the argument list and, for the C locale, a filtered environment, spawns, and hands
 * the read ends to the caller in Child. The caller reads those pipes, then passes the pid to
 * wait_for_child, and exit_status_text renders the resulting status.
 */
#include "util/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <optional>

#include <fmt/format.h>

extern char** environ;

namespace drukvink {
namespace {

// Destroys the file actions on every return path of spawn_child. Copying is deleted so destroy
// runs exactly once.
class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

// Destroys the attributes on every return path, on the same terms as FileActions.
class SpawnAttributes {
public:
    SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe, or the errno value of the failure.
std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // With close-on-exec on both ends, only the copies duplicated onto descriptors 1 and 2 survive
    // in the child, because dup2 clears the flag on its target.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Sets up the descriptors the child starts with; returns 0 or an errno value.
int plan_descriptors(FileActions& actions, ChildOutput output, const Pipe* out, const Pipe* err) {
    int rc =
        ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0 && output == ChildOutput::Capture) {
        rc = ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), STDOUT_FILENO);
        if (rc == 0) {
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), STDERR_FILENO);
        }
    } else if (rc == 0) {
        rc = ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY,
                                                0);
        if (rc == 0) {
            // Actions run in order, so standard error becomes a duplicate of the /dev/null just
            // opened as standard output.
            rc = ::posix_spawn_file_actions_adddup2(actions.get(), STDOUT_FILENO, STDERR_FILENO);
        }
    }
    // Descriptors opened by libraries without close-on-exec must not leak into the tools either.
    if (rc == 0) {
        // Added last, so the earlier dup2 actions still find the pipe descriptors open before
        // everything from 3 upward is closed.
        rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    }
    return rc;
}

// A program that ignores SIGPIPE or blocks signals would otherwise hand that on to the tools.
int plan_signals(SpawnAttributes& attributes) {
    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);
    int rc = ::posix_spawnattr_setsigmask(attributes.get(), &none);
    if (rc == 0) {
        rc = ::posix_spawnattr_setsigdefault(attributes.get(), &all);
    }
    if (rc == 0) {
        // Without these flags the spawn ignores the mask and default set stored above.
        rc = ::posix_spawnattr_setflags(attributes.get(),
                                        POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    return rc;
}

}  // namespace

std::vector<char*> exec_pointers(const std::vector<std::string>& texts) {
    std::vector<char*> list;
    // One extra slot for the null pointer that ends the list.
    list.reserve(texts.size() + 1);
    for (const auto& text : texts)
        list.push_back(const_cast<char*>(text.c_str()));
    list.push_back(nullptr);
    return list;
}

std::vector<std::string> c_locale_environment() {
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // Drops LANG, LANGUAGE and every LC_ entry, LC_ALL included, before appending LC_ALL=C, so
        // the child sees exactly one locale setting.
        if (!text.starts_with("LANG=") && !text.starts_with("LANGUAGE=") &&
            !text.starts_with("LC_")) {
            env.emplace_back(text);
        }
    }
    env.emplace_back("LC_ALL=C");
    return env;
}

Result<Child> spawn_child(std::string_view program, const std::vector<std::string>& arguments,
                          ChildOutput output, ChildLocale locale) {
    // Gives texts such as "lpadmin: No such file or directory".
    const auto spawn_failure = [&](int error) {
        return failure(fmt::format("{}: {}", program, errno_text(error)));
    };

    std::optional<Pipe> out;
    std::optional<Pipe> err;
    // Both pipes exist before the file actions refer to their write ends.
    if (output == ChildOutput::Capture) {
        auto out_pipe = make_pipe();
        if (!out_pipe) {
            return spawn_failure(out_pipe.error());
        }
        auto err_pipe = make_pipe();
        if (!err_pipe) {
            return spawn_failure(err_pipe.error());
        }
        out = std::move(*out_pipe);
        err = std::move(*err_pipe);
    }

    FileActions actions;
    SpawnAttributes attributes;
    if (const int rc =
            plan_descriptors(actions, output, out ? &*out : nullptr, err ? &*err : nullptr);
        rc != 0) {
        return spawn_failure(rc);
    }
    if (const int rc = plan_signals(attributes); rc != 0) {
        return spawn_failure(rc);
    }

    // A null-terminated copy of the program name, used both as the file to look up and as argv[0].
    const std::string file(program);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 2);
    argv.push_back(const_cast<char*>(file.c_str()));
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    // c_env must outlive the spawn call, because c_envp points into its strings.
    std::vector<std::string> c_env;
    std::vector<char*> c_envp;
    if (locale == ChildLocale::C) {
        c_env = c_locale_environment();
        c_envp = exec_pointers(c_env);
    }

    Child child;
    if (const int rc =
            ::posix_spawnp(&child.pid, file.c_str(), actions.get(), attributes.get(), argv.data(),
                           locale == ChildLocale::C ? c_envp.data() : environ);
        rc != 0) {
        // posix_spawnp returns its error number instead of setting errno.
        return spawn_failure(rc);
    }
    // Our copies of the write ends go now, so the reader sees end-of-file when the child exits.
    if (out && err) {
        child.out = std::move(out->read);
        child.err = std::move(err->read);
    }
    return child;
}

Result<int> wait_for_child(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait. Any other error ends the wait with its text.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return failure(errno_text(errno));
        }
    }
    return status;
}

std::string exit_status_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        return fmt::format("signal: {}", WTERMSIG(wait_status));
    }
    // Any status that is not a signal is read as a normal exit.
    return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
}

}  // namespace drukvink

/*
 * Gives a thread a name and an alternate signal stack. SignalStack installs 64 KiB of its own
 * memory with sigaltstack and disables it again before that memory is freed. A thread_local
 * instance keeps the stack for the whole life of the thread.
 */
#include "util/thread_start.h"

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <memory>

namespace drukvink {
namespace {

constexpr std::size_t kSignalStackBytes = 64 * 1024;

// The thread's signal stack; taken out of use before its memory goes with the thread.
class SignalStack {
public:
    SignalStack() : memory_(std::make_unique<char[]>(kSignalStackBytes)) {
        stack_t stack{};
        stack.ss_sp = memory_.get();
        stack.ss_size = kSignalStackBytes;
        // installed_ records success, so the destructor only disables a stack it installed itself.
        installed_ = ::sigaltstack(&stack, nullptr) == 0;
    }
    ~SignalStack() {
        if (installed_) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            (void)::sigaltstack(&off, nullptr);
        }
    }
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    std::unique_ptr<char[]> memory_;
    bool installed_ = false;
};

}  // namespace

void use_alternate_signal_stack() {
    stack_t current{};
    // An enabled stack is kept, whoever installed it.
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) {
        return;
    }
    thread_local SignalStack stack;
}

void start_thread_as(const char* name) {
    char cut[16] = {};
    // Copies at most 15 characters and keeps the zero byte, since Linux rejects thread names
    // longer than 16 bytes including it.
    for (std::size_t i = 0; i + 1 < sizeof cut && name[i] != '\0'; ++i) {
        cut[i] = name[i];
    }
    ::pthread_setname_np(::pthread_self(), cut);
    use_alternate_signal_stack();
}

}  // namespace drukvink

#pragma once

namespace drukvink {

// What each thread of the program does first: it takes a name that tools (top, gdb, perf)
// show, cut to the 15 characters the system keeps, and a stack of its own for signal handlers
// (kept for the thread's life), so the crash hook still runs when the thread's own stack has
// overflowed. A thread that has such a stack already (a sanitizer gives its threads one) keeps
// it.
void start_thread_as(const char* name);

// The signal stack alone, for a thread that keeps the name it has (the main thread's).
void use_alternate_signal_stack();

}  // namespace drukvink

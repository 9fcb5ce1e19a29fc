// The C library's open, with a say for the test: a test target linked with
// -Wl,--wrap=open sends every open of the code under test through here. A
// test may act just before the next open for reading only, as another
// program could at that moment (put a terminal in the file's place), or make
// that open fail: a file that opens for writing but whose open for reading
// fails otherwise than for its permissions (a security module or a watcher
// that refuses the read, a file system's own error) is out of a test's reach
// on this host.
#ifndef ZYN_TESTS_OPEN_HOOK_H
#define ZYN_TESTS_OPEN_HOOK_H

#include <functional>

namespace open_hook {

// Before the next open for reading only (not an O_PATH one, which opens
// nothing to read): `act` runs, then the open fails with `error` unless it
// is 0, opening nothing.
void before_next_read_only(std::function<void()> act, int error = 0);
// Forgets what was asked.
void reset();

}  // namespace open_hook

#endif

// The C library's fclose, with a failure on request: the unit tests link
// with -Wl,--wrap=fclose, so every fclose of the tool's code passes through
// here. A close that fails is otherwise out of a test's reach on this host:
// the file systems that report write-back errors at close (network ones, a
// full quota) are not at hand.
#ifndef ZYN_TESTS_FAILING_CLOSE_H
#define ZYN_TESTS_FAILING_CLOSE_H

namespace failing_close {

// The next fclose still closes the stream, then reports EOF.
void fail_next();
// Forgets an armed failure.
void reset();

}  // namespace failing_close

#endif

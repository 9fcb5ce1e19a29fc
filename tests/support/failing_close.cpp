#include "support/failing_close.h"

#include <cstdio>

namespace failing_close {
namespace {

bool armed = false;

}  // namespace

void fail_next() { armed = true; }
void reset() { armed = false; }

}  // namespace failing_close

// The linker's names for the wrapped function and the real one.
// NOLINTBEGIN(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)
extern "C" int __real_fclose(std::FILE* stream);

extern "C" int __wrap_fclose(std::FILE* stream)
{
    const int result = __real_fclose(stream);
    if (failing_close::armed) {
        failing_close::armed = false;
        return EOF;
    }
    return result;
}
// NOLINTEND(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)

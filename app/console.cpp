/*
 * Formats through vprintf into the stdout buffer, then flushes before returning.
 */
#include "app/console.h"

#include <cstdarg>
#include <cstdio>

void console_print(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

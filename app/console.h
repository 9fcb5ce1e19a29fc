// Every message of the tool goes to standard output through here, and is
// flushed at once so that each progress mark shows as it happens.
#ifndef ZYN_APP_CONSOLE_H
#define ZYN_APP_CONSOLE_H

#if defined(__GNUC__)
#define ZYN_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define ZYN_PRINTF_FORMAT(fmt, args)
#endif

void console_print(const char* format, ...) ZYN_PRINTF_FORMAT(1, 2);

#endif

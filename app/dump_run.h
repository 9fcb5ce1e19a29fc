// The dump run: window check, output file, read loop, messages, exit status.
#ifndef ZYN_APP_DUMP_RUN_H
#define ZYN_APP_DUMP_RUN_H

#include "app/settings.h"

#include <cstdint>

// Dumps must lie below this adapter address (the first 8 MB).
constexpr std::int64_t DUMP_WINDOW_END = 0x800000;

// Runs the dump that `settings` describes and gives the exit status: 0 after
// a complete dump, 1 otherwise. `start_address` and `dump_size` serve as the
// run's progress counters and are left where the run stopped.
int run_dump(dump_settings* settings);

#endif

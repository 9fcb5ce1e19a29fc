// The dump window as both fuzz targets' oracles state it: a start at or below
// its end, and a size of at least one byte that ends there at the latest.
#ifndef ZYN_FUZZ_FUZZ_WINDOW_H
#define ZYN_FUZZ_FUZZ_WINDOW_H

#include "app/dump_run.h"

#include <cstdint>

inline bool window_takes_start(std::uint32_t start)
{
    return start <= DUMP_WINDOW_END;
}

inline bool window_takes_size(std::int64_t size, std::uint32_t start)
{
    return size > 0 && size <= DUMP_WINDOW_END - std::int64_t{start};
}

#endif

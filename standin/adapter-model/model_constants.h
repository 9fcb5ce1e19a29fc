// What the stand-ins know of the tool's side of the device: the one place for
// these facts on the stand-ins' side. tests/standin/constants_ties.cpp ties
// them to the tool's own constants, so that a drift fails the build (on the
// host and in the Windows build); tests/standin/constants_test.cpp puts the
// open the tool really makes to the model's check of it.
//
// Freestanding (fixed-width integers only), for every host of the model.
#ifndef ZYN_MODEL_CONSTANTS_H
#define ZYN_MODEL_CONSTANTS_H

#include <stdint.h>

// The Win32 device namespace: "\\.\" before an instance name.
inline constexpr char MODEL_DEVICE_PREFIX[] = "\\\\.\\";
constexpr uint32_t MODEL_DEVICE_PREFIX_LENGTH = sizeof MODEL_DEVICE_PREFIX - 1;

// The largest single request, the request block's size and the read code.
constexpr uint32_t MODEL_CHUNK_LIMIT = 0x2000;
constexpr uint32_t MODEL_BLOCK_SIZE = 24;
constexpr uint32_t MODEL_READ_MEMORY_CODE = 0x90022000u;

#endif

// A scriptable stand-in for the device calls, for tests that need to see
// exactly what the adapter interface sends and to answer it any way at all.
#ifndef ZYN_TESTS_FAKE_DRIVER_H
#define ZYN_TESTS_FAKE_DRIVER_H

#include "adapter/adapter_device.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fake_driver {

struct open_call {
    std::string path;
    DWORD desired_access;
    DWORD share_mode;
    bool has_security_attributes;
    DWORD creation_disposition;
    DWORD flags_and_attributes;
    bool has_template;
};

struct control_call {
    DWORD code;
    DWORD in_size;
    DWORD out_size;
    bool same_buffer_in_and_out;
    bool has_returned_count;
    bool has_overlapped;
    adapter_read_request block;  // as sent
};

// How the fake answers one request.
struct answer {
    bool completed = true;
    DWORD returned_count = 24;
    std::uint32_t transferred = 0;   // written into the block
    std::uint32_t deliver = 0;       // bytes placed in the caller's buffer, each the
                                     // low 8 bits of its adapter address
    std::uint32_t reserved2 = 0;     // garbage a driver might leave behind
};

// Default: a well-behaved driver that delivers everything asked for.
answer full_delivery(const adapter_read_request& block);

void reset();
void set_open_result(bool succeeds);
void set_responder(std::function<answer(const adapter_read_request&)> responder);
// Runs inside CloseHandle, to look at the world as the adapter is closed.
void set_on_close(std::function<void()> hook);

const std::vector<open_call>& opens();
const std::vector<control_call>& controls();
int closes();

}  // namespace fake_driver

#endif

/*
 * Replaces CreateFileA, DeviceIoControl and CloseHandle with versions that log their calls and
 * answer from a script held in one shared state. A test resets that state, sets the open result,
 * responder or close hook, runs the adapter code and then reads the logs. DeviceIoControl hands
 * the request block to the responder, whose answer decides what reaches the caller's buffers. The
 * state has no lock, so keep all calls on one thread.
 */
#include "fake_driver.h"

#include <cstring>

namespace fake_driver {
namespace {

HANDLE const FAKE_HANDLE = reinterpret_cast<HANDLE>(std::intptr_t{0x5a5a});

struct state {
    bool open_succeeds = true;
    std::function<answer(const adapter_read_request&)> responder = full_delivery;
    std::vector<open_call> opens;
    std::vector<control_call> controls;
    std::function<void()> on_close;
    int closes = 0;
};

state& current()
{
    static state instance;
    return instance;
}

}  // namespace

answer full_delivery(const adapter_read_request& block)
{
    answer reply;
    reply.transferred = block.length;
    reply.deliver = block.length;
    return reply;
}

// Assigning a fresh state clears logs, counter and hook and puts full_delivery back. References
// from opens() and controls() stay valid but then show empty lists.
void reset() { current() = state{}; }
void set_open_result(bool succeeds) { current().open_succeeds = succeeds; }
void set_responder(std::function<answer(const adapter_read_request&)> responder)
{
    current().responder = std::move(responder);
}
void set_on_close(std::function<void()> hook) { current().on_close = std::move(hook); }
const std::vector<open_call>& opens() { return current().opens; }
const std::vector<control_call>& controls() { return current().controls; }
int closes() { return current().closes; }

}  // namespace fake_driver

using namespace fake_driver;

HANDLE WINAPI CreateFileA(LPCSTR file_name, DWORD desired_access, DWORD share_mode,
                          LPSECURITY_ATTRIBUTES security_attributes, DWORD creation_disposition,
                          DWORD flags_and_attributes, HANDLE template_file)
{
    // Logged before the result is chosen, so a refused open appears in opens() too.
    current().opens.push_back(open_call{file_name, desired_access, share_mode,
                                        security_attributes != nullptr, creation_disposition,
                                        flags_and_attributes, template_file != nullptr});
    return current().open_succeeds ? FAKE_HANDLE : INVALID_HANDLE_VALUE;
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD control_code, LPVOID in_buffer, DWORD in_size,
                            LPVOID out_buffer, DWORD out_size, LPDWORD bytes_returned,
                            LPOVERLAPPED overlapped)
{
    // Calls rejected here are not logged and never reach the responder.
    if (device != FAKE_HANDLE || in_buffer == nullptr || in_size < sizeof(adapter_read_request)) {
        return 0;
    }
    control_call call{};
    call.code = control_code;
    call.in_size = in_size;
    call.out_size = out_size;
    call.same_buffer_in_and_out = in_buffer == out_buffer;
    call.has_returned_count = bytes_returned != nullptr;
    call.has_overlapped = overlapped != nullptr;
    std::memcpy(&call.block, in_buffer, sizeof call.block);
    current().controls.push_back(call);

    const answer reply = current().responder(call.block);
    // An uncompleted request leaves the data, the output block and the count untouched.
    if (!reply.completed) {
        return 0;
    }
    // Like the kernel: never more than the block's length into the buffer.
    auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(call.block.buffer));
    const std::uint32_t count = reply.deliver < call.block.length ? reply.deliver : call.block.length;
    // From address 0x1fe, four bytes come out as fe, ff, 00, 01.
    for (std::uint32_t i = 0; i < count; ++i) {
        data[i] = static_cast<std::uint8_t>(call.block.address + i);
    }
    adapter_read_request back = call.block;
    // Independent of the bytes really placed: an answer may report 512 and deliver 100.
    back.transferred = reply.transferred;
    back.reserved2 = reply.reserved2;
    if (out_buffer != nullptr && out_size >= sizeof back) {
        std::memcpy(out_buffer, &back, sizeof back);
    }
    if (bytes_returned != nullptr) {
        *bytes_returned = reply.returned_count;
    }
    return 1;
}

BOOL WINAPI CloseHandle(HANDLE object)
{
    // Counted before the hook runs, so closes() read inside it includes this close. Foreign
    // handles count as well.
    ++current().closes;
    if (current().on_close) {
        current().on_close();
    }
    return object == FAKE_HANDLE;
}

// zynsim.sys: the simulated Zyn adapter as a kernel driver, for running the
// real ZynMemDump.exe under Wine.
//
// One device per adapter instance (\Device\NAME, linked as \DosDevices\NAME).
// Opens, requests and faults are decided by the same adapter model that
// zyn-adapter-sim hosts on Linux, so one case table serves both.
//
// Built for i386 and for x86-64. Either way the callers are the 32-bit
// program: the 64-bit driver serves it under WoW64, as on a 64-bit Windows,
// and fails a 64-bit caller's requests (its block cannot carry its address).
//
// Values under the service key's parameters subkey, read once at load
// (restart the service to change them): the instance names and the log file,
// named in zynsim_registry.h, and a REG_DWORD for each of the model's faults,
// named in adapter-model/model_faults.def (absent: off).
//
// The log has the model's lines (adapter_model.h), the same as zyn-adapter-sim
// writes, with "-" for each open parameter that the IRP does not carry (under
// Wine: all but the path and the share mode).

// wdm.h defines these two itself; in C++ the copies from intrin.h clash.
#define __INTRINSIC_DEFINED_InterlockedBitTestAndSet
#define __INTRINSIC_DEFINED_InterlockedBitTestAndReset
#include <ntddk.h>
#include <stdint.h>

#include "adapter_model.h"
#include "zynsim_registry.h"
#include "zynxfer.h"

namespace {

constexpr int MAX_NAME = 64;  // instance name characters
constexpr ULONG POOL_TAG = 0x6e795a7a;  // "zZyn"

struct device_extension {
    char name[MAX_NAME + 1];  // the instance name, ASCII
    UNICODE_STRING link;
    WCHAR link_buffer[sizeof "\\DosDevices\\" + MAX_NAME];
    bool link_present;
};

// One per open handle, in the file object's FsContext2.
struct handle_context {
    NTSTATUS open_status;  // a refused open fails every request with this
    model_handle_state state;
    uint8_t data[MODEL_CHUNK_LIMIT];  // the bytes on their way to the caller
};

// Set once at load, before any device exists; trivially constructed.
model_faults faults;
const model_memory memory{nullptr, 0};
PDRIVER_OBJECT driver;
// After the ExitAfter request the driver is gone: its links are deleted and
// every later request and open, on any handle, fails.
bool vanished;

device_extension* extension_of(PDEVICE_OBJECT device)
{
    return static_cast<device_extension*>(device->DeviceExtension);
}

NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// ----- registry ------------------------------------------------------------

HANDLE open_key(HANDLE root, PUNICODE_STRING path)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root,
                               nullptr);
    HANDLE key = nullptr;
    return NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &attributes)) ? key : nullptr;
}

HANDLE open_subkey(HANDLE root, const WCHAR* name)
{
    if (root == nullptr) {
        return nullptr;
    }
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, name);
    return open_key(root, &path);
}

// Reads a value into `buffer`, followed by two NUL characters so that string
// data is always terminated; nullptr when it is absent or does not fit.
KEY_VALUE_PARTIAL_INFORMATION* query_value(HANDLE key, const WCHAR* name, void* buffer, ULONG size)
{
    if (key == nullptr) {
        return nullptr;
    }
    UNICODE_STRING value_name;
    RtlInitUnicodeString(&value_name, name);
    ULONG got = 0;
    if (!NT_SUCCESS(ZwQueryValueKey(key, &value_name, KeyValuePartialInformation, buffer,
                                    size - 2 * sizeof(WCHAR), &got))) {
        return nullptr;
    }
    auto* info = static_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    for (ULONG i = 0; i < 2 * sizeof(WCHAR); ++i) {
        info->Data[info->DataLength + i] = 0;
    }
    return info;
}

bool query_dword(HANDLE key, const WCHAR* name, uint32_t* value)
{
    ULONG buffer[8];
    const auto* info = query_value(key, name, buffer, sizeof buffer);
    if (info == nullptr || info->Type != REG_DWORD || info->DataLength != 4) {
        return false;
    }
    *value = *reinterpret_cast<const uint32_t*>(info->Data);
    return true;
}

void read_faults(HANDLE parameters)
{
    for (uint32_t id = 0; id < FAULT_ID_COUNT; ++id) {
        WCHAR name[32];
        int n = 0;
        for (const char* p = MODEL_FAULT_TABLE[id].value_name; *p != '\0' && n < 31; ++p) {
            name[n++] = static_cast<WCHAR>(*p);
        }
        name[n] = 0;
        uint32_t value = 0;
        if (query_dword(parameters, name, &value)) {
            model_fault_set(&faults, id, value);
        }
    }
}

void log_line(const char* line)
{
    ZxLog("%s", line);
}

// ----- dispatch ------------------------------------------------------------

// "\\.\NAME" followed by whatever the file object names below the device.
void caller_path(const device_extension& device, const UNICODE_STRING* file_name, char* path,
                 int capacity)
{
    int n = 0;
    auto put = [&](char c) {
        if (n < capacity - 1) {
            path[n++] = c;
        }
    };
    for (const char* p = MODEL_DEVICE_PREFIX; *p != '\0'; ++p) {
        put(*p);
    }
    for (const char* p = device.name; *p != '\0'; ++p) {
        put(*p);
    }
    if (file_name != nullptr && file_name->Buffer != nullptr) {
        for (USHORT i = 0; i < file_name->Length / sizeof(WCHAR); ++i) {
            const WCHAR c = file_name->Buffer[i];
            put(c > 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
        }
    }
    path[n] = '\0';
}

// The open parameters the IRP carries are checked as the model checks them.
// The ones it does not carry are handed to the model as expected, and logged
// as "-". Wine's I/O manager passes no security context (no desired access)
// and no disposition, so there only the path and the share mode are checked.
NTSTATUS NTAPI on_create(PDEVICE_OBJECT device, PIRP irp)
{
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const device_extension& self = *extension_of(device);
    const PFILE_OBJECT file = stack->FileObject;
    if (vanished || file == nullptr) {
        return complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }

    char path[MODEL_DEVICE_PREFIX_LENGTH + 2 * MAX_NAME + 1];
    caller_path(self, &file->FileName, path, sizeof path);
    const PIO_SECURITY_CONTEXT security = stack->Parameters.Create.SecurityContext;
    const bool full_irp = security != nullptr;
    const ACCESS_MASK read_write = FILE_READ_DATA | FILE_WRITE_DATA;
    const uint32_t access = !full_irp || (security->DesiredAccess & read_write) == read_write
                                ? MODEL_DESIRED_ACCESS
                                : 0;
    const uint32_t nt_disposition = stack->Parameters.Create.Options >> 24;
    const uint32_t disposition =
        !full_irp || nt_disposition == FILE_OVERWRITE_IF ? MODEL_DISPOSITION : 0;
    const model_open_request request{path,        access, stack->Parameters.Create.ShareAccess,
                                     false,       disposition, MODEL_FLAGS,
                                     false};
    const bool accepted = model_open_accepted(request, self.name);

    char line[MODEL_LOG_LINE_CAPACITY];
    model_log_open(line, sizeof line, request,
                   SEEN_SHARE | (full_irp ? SEEN_ACCESS | SEEN_DISPOSITION : 0u), accepted);
    log_line(line);

    auto* context = static_cast<handle_context*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(handle_context), POOL_TAG));
    if (context == nullptr) {
        return complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    context->open_status = accepted ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
    context->state = model_handle_state{0};
    // Wine's CreateFile does not wait for IRP_MJ_CREATE, so a handle comes
    // back whatever this status is; its requests then fail with it instead.
    file->FsContext2 = context;
    return complete(irp, context->open_status, 0);
}

NTSTATUS NTAPI on_close(PDEVICE_OBJECT, PIRP irp)
{
    const PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (file != nullptr && file->FsContext2 != nullptr) {
        ExFreePoolWithTag(file->FsContext2, POOL_TAG);
        file->FsContext2 = nullptr;
    }
    return complete(irp, STATUS_SUCCESS, 0);
}

// What vanishing looks like to a caller: every device loses its name, so new
// opens fail as for a missing device, and every later request fails.
void vanish()
{
    vanished = true;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;
         device = device->NextDevice) {
        device_extension* self = extension_of(device);
        if (self->link_present) {
            IoDeleteSymbolicLink(&self->link);
            self->link_present = false;
        }
    }
    char line[MODEL_LOG_LINE_CAPACITY];
    model_log_vanish(line, sizeof line);
    log_line(line);
}

// The caller's buffer address from the block's 32-bit `buffer` word. The
// block is a 32-bit process's; where this driver is 64-bit such a caller runs
// under WoW64, and its addresses (up to 4 GB for a large-address-aware
// program) are the word zero-extended, never sign-extended. A 64-bit caller's
// address may be wider than the word, so no word of its names one: false.
bool caller_buffer_address(PIRP irp, uint32_t buffer_word, uintptr_t* address)
{
#ifdef _WIN64
    if (!IoIs32bitProcess(irp)) {
        return false;
    }
#else
    static_cast<void>(irp);
#endif
    *address = uintptr_t{buffer_word};
    return true;
}

// Places the answer's adapter bytes at `address` in the caller's process.
// False if they did not all arrive.
bool deliver(handle_context* context, const model_answer& answer, uintptr_t address)
{
    const uint32_t count =
        answer.deliver_count < MODEL_CHUNK_LIMIT ? answer.deliver_count : MODEL_CHUNK_LIMIT;
    if (count == 0) {
        return true;
    }
    model_memory_copy(memory, answer.deliver_address, count, context->data);
    return ZxWriteProcess(PsGetCurrentProcessId(), address, context->data, count) == count;
}

// METHOD_BUFFERED: the block comes and goes through the system buffer; the
// data bytes go straight to the address in the block's `buffer` word. The
// caller's returned-count pointer and overlapped structure never reach a
// driver, so the model is told the caller gave the one and not the other.
NTSTATUS NTAPI on_device_control(PDEVICE_OBJECT, PIRP irp)
{
    const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* context = stack->FileObject != nullptr
                        ? static_cast<handle_context*>(stack->FileObject->FsContext2)
                        : nullptr;
    if (context == nullptr || vanished) {
        return complete(irp, STATUS_NO_SUCH_DEVICE, 0);
    }
    if (!NT_SUCCESS(context->open_status)) {
        return complete(irp, context->open_status, 0);
    }

    const uint32_t code = stack->Parameters.DeviceIoControl.IoControlCode;
    // Only a buffered code's block is in the system buffer; the model refuses any other code.
    auto* system_buffer = (code & 3u) == METHOD_BUFFERED
                              ? static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)
                              : nullptr;
    const model_control_request request = model_control_request_from(
        code, stack->Parameters.DeviceIoControl.InputBufferLength,
        stack->Parameters.DeviceIoControl.OutputBufferLength, system_buffer, true, false);
    const uint32_t* words = request.in_words;
    char line[MODEL_LOG_LINE_CAPACITY];
    model_log_request(line, sizeof line, request.in_words);
    log_line(line);

    const model_answer answer = model_answer_request(faults, &context->state, request);
    NTSTATUS status = STATUS_IO_DEVICE_ERROR;
    ULONG_PTR information = 0;
    uintptr_t buffer_address = 0;
    if (answer.completed) {
        if (!caller_buffer_address(irp, words[BLOCK_BUFFER], &buffer_address)) {
            status = STATUS_NOT_SUPPORTED;
        } else if (!deliver(context, answer, buffer_address)) {
            status = STATUS_ACCESS_VIOLATION;
        } else {
            const uint32_t out_bytes =
                request.out_size < MODEL_BLOCK_SIZE ? request.out_size : MODEL_BLOCK_SIZE;
            if (system_buffer != nullptr) {
                uint8_t block[MODEL_BLOCK_SIZE];
                model_answer_block(answer, block);
                RtlCopyMemory(system_buffer, block, out_bytes);
            }
            // A count beyond the output buffer cannot be returned whole: the
            // caller sees the call fail with "more data".
            status = answer.returned_count <= request.out_size ? STATUS_SUCCESS
                                                               : STATUS_BUFFER_OVERFLOW;
            information = answer.returned_count <= request.out_size ? answer.returned_count
                                                                    : request.out_size;
        }
    }
    if (answer.vanish) {
        vanish();
    }
    return complete(irp, status, information);
}

void NTAPI on_unload(PDRIVER_OBJECT unloading)
{
    while (PDEVICE_OBJECT device = unloading->DeviceObject) {
        device_extension* self = extension_of(device);
        if (self->link_present) {
            IoDeleteSymbolicLink(&self->link);
        }
        IoDeleteDevice(device);
    }
    ZxLogOpen(nullptr);
}

// ----- load ----------------------------------------------------------------

bool copy_ascii_name(const WCHAR* name, char* out)
{
    int n = 0;
    for (; name[n] != 0; ++n) {
        if (n == MAX_NAME || name[n] <= 0x20 || name[n] >= 0x7f) {
            return false;
        }
        out[n] = static_cast<char>(name[n]);
    }
    out[n] = '\0';
    return n > 0;
}

void join(WCHAR* out, int capacity, const WCHAR* prefix, const char* name)
{
    int n = 0;
    for (; *prefix != 0 && n < capacity - 1; ++prefix) {
        out[n++] = *prefix;
    }
    for (; *name != '\0' && n < capacity - 1; ++name) {
        out[n++] = static_cast<WCHAR>(*name);
    }
    out[n] = 0;
}

NTSTATUS add_device(const WCHAR* instance)
{
    char name[MAX_NAME + 1];
    if (!copy_ascii_name(instance, name)) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    WCHAR device_path[sizeof "\\Device\\" + MAX_NAME];
    join(device_path, sizeof device_path / sizeof(WCHAR), L"\\Device\\", name);
    UNICODE_STRING device_name;
    RtlInitUnicodeString(&device_name, device_path);
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(device_extension), &device_name,
                                     FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    device_extension* self = extension_of(device);
    RtlCopyMemory(self->name, name, sizeof name);
    join(self->link_buffer, sizeof self->link_buffer / sizeof(WCHAR), L"\\DosDevices\\", name);
    RtlInitUnicodeString(&self->link, self->link_buffer);
    status = IoCreateSymbolicLink(&self->link, &device_name);
    self->link_present = NT_SUCCESS(status);
    if (!self->link_present) {
        IoDeleteDevice(device);
        return status;
    }
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT loading, PUNICODE_STRING registry_path)
{
    driver = loading;
    vanished = false;
    faults = model_faults{};
    HANDLE service = open_key(nullptr, registry_path);
    HANDLE parameters = open_subkey(service, ZYN_REG_PARAMETERS);

    ULONG buffer[512];
    const auto* log_file = query_value(parameters, ZYN_REG_LOG_FILE, buffer, sizeof buffer);
    if (log_file != nullptr && log_file->Type == REG_SZ) {
        ZxLogOpen(reinterpret_cast<const WCHAR*>(log_file->Data));
    }
    read_faults(parameters);

    loading->MajorFunction[IRP_MJ_CREATE] = on_create;
    loading->MajorFunction[IRP_MJ_CLOSE] = on_close;
    loading->MajorFunction[IRP_MJ_DEVICE_CONTROL] = on_device_control;
    loading->DriverUnload = on_unload;

    NTSTATUS status = STATUS_SUCCESS;
    const auto* list = query_value(parameters, ZYN_REG_DEVICES, buffer, sizeof buffer);
    if (list != nullptr && list->Type == REG_MULTI_SZ) {
        const auto* names = reinterpret_cast<const WCHAR*>(list->Data);
        for (const WCHAR* name = names; *name != 0 && NT_SUCCESS(status);) {
            status = add_device(name);
            while (*name != 0) {
                ++name;
            }
            ++name;
        }
    }

    if (parameters != nullptr) {
        ZwClose(parameters);
    }
    if (service != nullptr) {
        ZwClose(service);
    }
    if (!NT_SUCCESS(status)) {
        ZxLog("load failed %08lx", status);
        on_unload(loading);
    }
    return status;
}

// The registry names that zynsim.sys is installed and configured under, each
// spelled here alone. tools/zynrun/defines.py reads these definitions as text: keep
// each one a line of its own, `#define NAME L"text"`.
#ifndef ZYN_ZYNSIM_REGISTRY_H
#define ZYN_ZYNSIM_REGISTRY_H

// The kernel service's name, and so its key below
// HKLM\System\CurrentControlSet\Services, which the system hands DriverEntry.
#define ZYN_REG_SERVICE L"zynsim"
// The service key's subkey that holds the settings.
#define ZYN_REG_PARAMETERS L"Parameters"
// REG_MULTI_SZ: the instance names served (none when empty).
#define ZYN_REG_DEVICES L"Devices"
// REG_SZ, optional: the DOS path of a log to append to.
#define ZYN_REG_LOG_FILE L"LogFile"

#endif

// Where simulated adapter instances live: one Unix-domain socket per instance
// in a folder private to the user.
#ifndef ZYN_STANDIN_DEVICE_DIR_H
#define ZYN_STANDIN_DEVICE_DIR_H

#include <string>

// $XDG_RUNTIME_DIR/zyn-devices, or /tmp/zyn-devices-UID without that variable
// (or with a relative one). The Win32 stand-in and the simulator both use this.
std::string device_dir_path();

// True when `dir` is a real folder (not a link) owned by this user, with no
// access for group or others. Nothing in any other folder is trusted.
bool device_dir_is_private(const std::string& dir);

// Creates the folder 0700 if needed; then as device_dir_is_private.
bool device_dir_prepare(const std::string& dir);

// Why `dir` cannot be the device folder, and how to choose another, for the
// person who started the program. Called right after device_dir_prepare has
// failed: a folder it could not make is told by its errno.
std::string device_dir_refusal(const std::string& dir);

// An instance name that stays a single entry of the folder.
bool device_name_is_plain(const std::string& name);

#endif

// Where simulated adapter instances live: one Unix-domain socket per instance
// in a folder private to the user.
#ifndef ZYN_STANDIN_DEVICE_DIR_H
#define ZYN_STANDIN_DEVICE_DIR_H

#include <string>

// The folder's names and the way out of a refusal, each spelled here alone.
// tools/zynrun/defines.py reads these definitions as text: keep each one string
// literals and names defined above it, continued over lines by a backslash.
#define ZYN_DEVICE_DIR_VARIABLE "XDG_RUNTIME_DIR"
#define ZYN_DEVICE_DIR_NAME "zyn-devices"
// The fallback folder is this prefix and the effective user id.
#define ZYN_DEVICE_DIR_FALLBACK_PREFIX "/tmp/" ZYN_DEVICE_DIR_NAME "-"
// The end of every refusal: another user can take the shared fallback's name
// first, a runtime folder of one's own cannot be taken.
#define ZYN_DEVICE_DIR_WAY_OUT                                                               \
    ". To use another, set " ZYN_DEVICE_DIR_VARIABLE " to a folder of your own with mode 0700; its " \
    ZYN_DEVICE_DIR_NAME " folder is then used."

// $XDG_RUNTIME_DIR/zyn-devices, or the fallback folder of this user without
// that variable (or with a relative one). The Win32 stand-in and the
// simulator both use this.
std::string device_dir_path();

// The fallback folder of user `uid`: /tmp/zyn-devices-UID.
std::string device_dir_fallback(unsigned uid);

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

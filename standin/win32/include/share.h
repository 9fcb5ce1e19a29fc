// The C runtime's shared stream open, for hosts that are not Windows. There
// `_fsopen` comes from <stdio.h> and its share flags from <share.h>; here this
// header gives both. See standin/win32/README.md.
#ifndef ZYN_STANDIN_SHARE_H
#define ZYN_STANDIN_SHARE_H

#include <cstdio>

// The platform spells these names so; they are not ours to rename.
// NOLINTBEGIN(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)

// Others may read the file while it is open, but no one else may write it.
#define _SH_DENYWR 0x20

// Opens `file_name` as std::fopen does, under the share rule `share_flag`.
// Only writing modes and _SH_DENYWR are served; other requests fail with
// EINVAL. A file that someone else writes is not opened (EACCES), and is
// then left as it was.
std::FILE* _fsopen(const char* file_name, const char* mode, int share_flag);

// NOLINTEND(bugprone-reserved-identifier, cert-dcl37-c, cert-dcl51-cpp)

#endif

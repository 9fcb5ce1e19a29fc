// What zyn-adapter-sim asks of the kernel for every request, tried once on
// itself before it serves: a kernel or a container without one of them would
// otherwise fail every read with no word of why.
#ifndef ZYN_KERNEL_FACILITIES_H
#define ZYN_KERNEL_FACILITIES_H

#include <string>
#include <vector>

// For each facility the kernel does not give here, what is lacking and how to
// get it; none when all are there. `diagnostics`: the socket of the kernel's
// socket diagnostics (socket_diagnostics_open), -1 if none could be opened.
std::vector<std::string> kernel_facilities_lacking(int diagnostics);

#endif

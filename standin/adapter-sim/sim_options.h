// zyn-adapter-sim's command line.
#ifndef ZYN_SIM_OPTIONS_H
#define ZYN_SIM_OPTIONS_H

#include "adapter_model.h"

#include <string>
#include <vector>

struct sim_options {
    model_faults faults{};
    std::string image_path;  // empty: the built-in pattern
    std::string log_path;    // empty: no request log
    std::string open_log_path;  // empty: no log of opens
    std::vector<std::string> instance_names;
    bool help = false;  // --help: print the usage on stdout, serve nothing
};

std::string sim_usage();

// Fills `options` from the arguments; false (with `error` set) on a bad one. --help ends the
// reading there: what follows it is not checked.
bool parse_sim_options(int argc, const char* const* argv, sim_options* options, std::string* error);

#endif

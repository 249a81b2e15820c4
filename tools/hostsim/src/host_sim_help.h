// host_sim_help.h - the command line of tarvo_host_sim: the table of its options (the program's
// parser takes only these) and its --help text, one line for each of them and for each rule
// action and rule option.
//
// Thread-safety: a constant table and a pure function.
#pragma once

#include <span>
#include <string>

#include "sim_common.h"

namespace hostsim {

std::span<const simcommon::CommandItem> HostSimOptions();
// The option of that name, or null.
const simcommon::CommandItem* FindHostSimOption(const std::string& name);
// The whole --help text.
std::string HostSimHelp();

}  // namespace hostsim

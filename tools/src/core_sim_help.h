// core_sim_help.h - the command line of tarvo_core_sim: the tables of its options and steps
// (the program's parser takes only these) and its --help text, one line for each of them.
//
// Thread-safety: constant tables and a pure function.
#pragma once

#include <span>
#include <string>

#include "sim_common.h"

namespace coresim {

// Options: they change what the steps after them do.
std::span<const simcommon::CommandItem> CoreSimOptions();
// Steps on the module's POS queues, done in order.
std::span<const simcommon::CommandItem> CoreSimSteps();
// Steps on the operator console's pipe (no --module needed), done in order.
std::span<const simcommon::CommandItem> CoreSimConsoleSteps();

// The option or step of that name, or null.
const simcommon::CommandItem* FindCoreSimItem(const std::string& name);

// The whole --help text.
std::string CoreSimHelp();

}  // namespace coresim

// The program korvexec: start-up, the command loop over one command script,
// and the exit sequence. The fatal end of a run (abort_run) is the ground
// floor's; start-up installs what it releases.
#pragma once

#include <cstdint>

namespace korv {

// Installs what the lower floors call back into the program: the releases
// of abort_run and the clearing of a node's condition-cache row. Start-up
// does it first.
void install_run_hooks();

// Runs korvexec with its command line; never returns.
[[noreturn]] void korvexec_main(int argc, char** argv);

}  // namespace korv

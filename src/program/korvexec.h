// The program korvexec: start-up, the command loop over one command script,
// and the exit sequence. The fatal end of a run (abort_run) is the ground
// floor's; start-up installs what it releases.
#pragma once

#include <cstdint>

namespace korv {

// Runs korvexec with its command line; never returns.
[[noreturn]] void korvexec_main(int argc, char** argv);

}  // namespace korv

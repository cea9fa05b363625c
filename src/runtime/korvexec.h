// The program korvexec: start-up, the command loop over one command script,
// and the two ways a run ends (the exit sequence and the fatal abort_run).
#pragma once

#include <cstdint>

namespace korv {

// Runs korvexec with its command line; never returns.
[[noreturn]] void korvexec_main(int argc, char** argv);

// Fatal exit after exhausted memory or a fatal file error anywhere in the
// system: releases every store, cache and table, closes the external files
// and exits with `code`, without the elapsed-time message. The caller has
// written its message.
[[noreturn]] void abort_run(int code);

}  // namespace korv

#include "runtime/korvexec.h"

#include <cstdlib>

namespace korv {

void korvexec_main(int, char**) { std::exit(-1); }

void abort_run(int code) { std::exit(code); }

}  // namespace korv

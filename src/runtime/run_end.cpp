#include "runtime/run_end.h"

#include <cstdlib>

namespace korv {

RunReleaseHook run_release_hook = nullptr;

void abort_run(int code) {
  // A release that fails fatally itself lands here again: it must not run
  // the releases a second time.
  const RunReleaseHook release = run_release_hook;
  run_release_hook = nullptr;
  if (release != nullptr) release();
  std::exit(code);
}

}  // namespace korv

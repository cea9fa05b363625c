// The fatal end of a run. Exhausted memory in a store or table, and a fatal
// error of an external file, end the run from wherever they are found: the
// finder writes its message and calls abort_run. The releases that must come
// first (unit caches, stores, tables, external files) belong to the floors
// above; the program installs them as run_release_hook at start-up, so that
// this floor needs nothing of theirs.
#pragma once

namespace korv {

// Releases everything the run holds, closes the external files; installed by
// the program at start-up. Null: nothing to release (a test without the
// program).
using RunReleaseHook = void (*)();
extern RunReleaseHook run_release_hook;

// Runs run_release_hook once, then exits with `code`, without the
// elapsed-time message. The caller has written its message.
[[noreturn]] void abort_run(int code);

}  // namespace korv

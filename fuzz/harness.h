// Runs korvexec inside a fuzz target's process, one run per test case.
//
// The program ends every run, successful or not, by calling exit (the exit
// sequence of start-up and the command loop, and abort_run). The targets
// are linked with exit wrapped (-Wl,--wrap=exit): while a run is in
// progress, exit jumps back to run_in_process with its status instead of
// ending the process. Each run then releases what an ending process would
// have left to the system (work buffers, tables, stores, descriptors) and
// brings every subsystem back to its start-up state, so that the next run
// starts as a fresh process would and a leak or a stale pointer of one run
// shows up as a sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace korv_fuzz {

// The directory a target works in: <root>/korv-fuzz-<surface>, holding
// tmp/ (the program's temporary forest dump), made when missing and
// emptied of the files an earlier process left; the root is
// $KORV_FUZZ_ROOT, else /tmp. A run writes its case file, dumps and
// listing anew each time, so a root on a file system in memory (run-fuzz.sh
// takes one under /dev/shm) makes the runs much faster. The seed corpus and the target's fixed
// application name files in it, so a corpus is written with the root its
// target runs with, and one surface's target runs in one process at a time
// for a root.
std::string run_directory(const std::string& surface);

// Writes the bytes to `path`, replacing the file; false when it cannot.
bool write_file(const std::string& path, const void* bytes, size_t size);
bool write_file(const std::string& path, const std::string& bytes);

// Runs `dir/korvexec app input [entry]` in this process (entry 0: no third
// argument) and returns its exit status (0 or -1 as the program gives it).
// During the run the program may open files for writing, and remove files,
// only inside `dir`: a test case can name any path. Files that earlier
// runs wrote into `dir` are removed first (the files it
// held at the first run stay). Afterwards the system is back at start-up.
int run_in_process(const std::string& dir, const std::string& app, const std::string& input,
                   int entry = 0);

// The files the last run in `dir` wrote there (name and bytes, by name),
// before the next run removes them.
std::vector<std::pair<std::string, std::string>> files_of_last_run(const std::string& dir);

}  // namespace korv_fuzz

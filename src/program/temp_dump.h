// The temporary forest dump: when a tree-grammar step follows another, the
// forest is dumped, the tree store rebuilt and the dump loaded back, so that
// only what the dump holds survives (the forest is compacted).
//
// The file lies in the tmp/ directory beside the program. Each run names its
// own files (".forest-<process id>-<counter>"), creates each one exclusively,
// without following a symbolic link and readable by its owner only, and
// removes it as soon as it has been loaded back, or at whatever end the run
// takes (also abort_run). So several runs of one installation at the same
// time never share or clobber a file, a link planted in tmp/ is never
// followed, and nothing of the forest stays behind.
#pragma once

#include <cstdint>

#include "runtime/dictionary.h"

namespace korv {

inline constexpr int32_t kTempDumpPathBytes = 4160;

struct TempDumpState {
  char directory[4096] = {};  // the program's directory, "/", "tmp/"
  int32_t directory_len = 0;
  char path[kTempDumpPathBytes] = {};  // the file of the current compaction
  bool live = false;                   // path names a file this run created
  int64_t device = 0, inode = 0;       // that file's identity
  int32_t counter = 0;                 // files created so far by this run
};
extern TempDumpState temp_dump;

// Sets the directory from the program's directory (dir_len bytes of
// program_path, without the closing '/'); false when it does not fit.
bool set_temp_dump_directory(const char* program_path, int64_t dir_len);

// Dumps the forest (in step's layout) to a fresh file, rebuilds the tree
// store, loads the file back (*step becomes the dump's step) and removes the
// file. 1 on success. 0 when the file could not be created or written
// (message 98), the store could not be rebuilt (message 106) or the file
// could not be read back (the loader's messages; a file that is no longer
// the one written gives message 108): the caller ends the run.
int32_t compact_forest_through_temp_dump(int16_t* step, DictionaryCounts* counts);

// The two halves of a compaction. write_temp_dump creates the run's next
// file and dumps the forest into it (1; 0 with message 98, no file left);
// the file then stays until reload_temp_dump, which rebuilds the store,
// loads the file back and removes it (1; 0 after its message).
int32_t write_temp_dump(int16_t step);
int32_t reload_temp_dump(int16_t* step, DictionaryCounts* counts);

// Removes the file of an unfinished compaction, if there is one.
void remove_temp_dump();

// Test reset.
void reset_temp_dump();

}  // namespace korv

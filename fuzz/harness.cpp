#include "fuzz/harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/driver.h"
#include "engines/analysis/edits.h"
#include "engines/analysis/engine.h"
#include "engines/analysis/matcher_store.h"
#include "engines/analysis/trace.h"
#include "engines/condition_cache.h"
#include "engines/dictionary_search.h"
#include "engines/generation/engine.h"
#include "engines/generation/output_writer.h"
#include "engines/generation/segments.h"
#include "engines/generation/trace.h"
#include "engines/tree_grammar/agenda.h"
#include "engines/tree_grammar/driver.h"
#include "engines/tree_grammar/match_selection.h"
#include "engines/tree_grammar/recogniser.h"
#include "engines/tree_grammar/rewrite.h"
#include "engines/tree_grammar/search_store.h"
#include "engines/tree_grammar/trace.h"
#include "engines/variable_store.h"
#include "forest/dump_scanner.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/printers.h"
#include "forest/record_files.h"
#include "forest/relayout.h"
#include "forest/tree_lookup_cache.h"
#include "forest/tree_store.h"
#include "interpreter/loads_stores.h"
#include "interpreter/references.h"
#include "interpreter/vm.h"
#include "program/command_loop.h"
#include "program/command_state.h"
#include "program/korvexec.h"
#include "program/script_reader.h"
#include "program/temp_dump.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/listing.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "units/rules_units.h"
#include "units/unit_cache.h"

// The real exit, and the one every call of the program reaches (the link
// wraps exit).
extern "C" [[noreturn]] void __real_exit(int code);

// The program's allocation and release, wrapped too (by their mangled
// names): the harness keeps the blocks a run holds, so that what a fatal
// end abandons on the way out can be given back.
extern "C" void* __real__ZN4korv14allocate_arrayEll(int64_t count, int64_t size);
extern "C" void __real__ZN4korv14release_memoryEPv(void* block);

namespace {

std::jmp_buf* run_end_jump = nullptr;
int run_end_code = 0;
bool run_aborted = false;  // the run ended through abort_run

std::unordered_set<void*>& held_blocks() {
  static std::unordered_set<void*> blocks;
  return blocks;
}

// The live bytes a run may hold: below the fuzzer's own limit on one
// allocation (2 GiB by default), so that a size the test case makes up
// (a longest text, a table count) meets the program's own refusal of an
// allocation past its ceiling, with the store's message, as it would on a
// machine of that size. Low enough, too, that a rule chain that leads back
// to itself (it grows the engine's store until the ceiling ends the run)
// reaches it within the fuzzer's time-out per run, under the sanitizers.
constexpr int64_t kRunAllocationCeiling = int64_t{64} << 20;

// The descriptors the program opened during the run (it opens files only
// through open, which the harness wraps); those still open at the end are
// the ones an ending process would have closed.
std::vector<int>& run_descriptors() {
  static std::vector<int> fds;
  return fds;
}

// What the end of a process would have given back: every block the run
// still holds and the descriptors it left open (abort_run does not close
// the application file or the script, nor release the work buffers).
void release_what_the_run_left() {
  using namespace korv;
  char** buffers[] = {&run.buffers.bulk_work_buffer, &run.buffers.array_result_buffer,
                      &run.buffers.aux_text_buffer,  &run.buffers.text_buffer,
                      &run.buffers.vm_str_heap,      &run.buffers.output_text,
                      &run.buffers.word_buffer,      &run.buffers.work_text,
                      &run.buffers.output_line_buffer};
  for (char** b : buffers) {
    release_memory(*b);
    *b = nullptr;
  }
  release_run_resources();
  release_reanalysis_units();
  free_variable_store();
  free_matcher_store_pages();
  free_search_store_blocks();
  free_application_tables();
  // A descriptor the run opened and closed may have been handed out again
  // by a later open of the same run, so each number is closed once.
  std::vector<int>& fds = run_descriptors();
  std::sort(fds.begin(), fds.end());
  fds.erase(std::unique(fds.begin(), fds.end()), fds.end());
  for (int fd : fds) {
    if (fcntl(fd, F_GETFD) != -1) close(fd);
  }
  fds.clear();
}

// A fatal end leaves the blocks of the functions it left (a walk's stack, a
// loader's buffers) to the end of the process: they go now, once the
// subsystems are back at start-up. After an ordinary end every block is
// released by then; one that is not is forgotten here, so that the leak
// check reports it with the place it was allocated.
void release_abandoned_blocks() {
  std::vector<void*> left(held_blocks().begin(), held_blocks().end());
  held_blocks().clear();
  if (run_aborted) {
    for (void* block : left) __real__ZN4korv14release_memoryEPv(block);
  }
}

// The files a run wrote into the work directory go before the next run, so
// that an output file the application adds to (the output record file, an
// added text) does not grow from run to run. What the directory held at
// the first run (the fixed application, the files it reads, the case
// files) stays, and a fixed file that a run wrote to or removed (a test
// case may save a forest over the one its script loads, or generate into
// the input text) is written again as it was, so that the next run reads
// what the first one read.
struct KeptFile {
  std::string bytes;
  struct stat seen{};
  bool present = false;
  // Written again by the surface before each run (the case files): not
  // restored, since the surface writes it before the next run anyway.
  bool case_file = false;
};
struct KeptFiles {
  std::string dir;
  std::map<std::string, KeptFile> files;
};
KeptFiles& kept_files() {
  static KeptFiles kept;
  return kept;
}

std::vector<std::string> regular_files(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (e->d_type == DT_REG) names.push_back(e->d_name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string file_bytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  return bytes;
}

void remove_files_of_earlier_runs(const std::string& dir) {
  KeptFiles& kept = kept_files();
  const std::vector<std::string> names = regular_files(dir);
  if (kept.dir != dir) {
    kept.dir = dir;
    kept.files.clear();
    for (const std::string& name : names) {
      KeptFile& f = kept.files[name];
      f.bytes = file_bytes(dir + "/" + name);
      f.present = stat((dir + "/" + name).c_str(), &f.seen) == 0;
    }
    return;
  }
  for (const std::string& name : names) {
    if (kept.files.count(name) == 0) unlink((dir + "/" + name).c_str());
  }
  // Since the last run every fixed file is as it was: one that changed was
  // written by the surface, for this run.
  for (auto& [name, f] : kept.files) {
    struct stat now {};
    if (f.case_file || stat((dir + "/" + name).c_str(), &now) != 0 || same_file_state(now, f.seen)) continue;
    f.case_file = true;
    f.bytes.clear();
  }
}

void restore_kept_files() {
  KeptFiles& kept = kept_files();
  for (auto& [name, f] : kept.files) {
    if (f.case_file || !f.present) continue;
    const std::string path = kept.dir + "/" + name;
    struct stat now {};
    if (stat(path.c_str(), &now) == 0 && same_file_state(now, f.seen)) continue;
    korv_fuzz::write_file(path, f.bytes);
    f.present = stat(path.c_str(), &f.seen) == 0;
  }
}

// Every subsystem back to its start-up state.
void reset_to_start_up() {
  using namespace korv;
  reset_record_files();
  reset_listing();
  reset_condition_cache();
  reset_generation_segments();
  reset_output_writer();
  reset_generation_trace();
  reset_variable_store();
  reset_dictionary_search();
  reset_recogniser();
  reset_tree_driver();
  reset_tree_rewrite();
  reset_agenda();
  reset_match_selection();
  reset_search_store();
  reset_tree_trace();
  reset_analysis_driver();
  reset_matcher_store();
  reset_analysis_delimiters();
  reset_analysis_engine();
  reset_analysis_variables();
  reset_analysis_trace();
  reset_script_reader();
  reset_temp_dump();
  reset_interpreter();
  reset_input_position();
  reset_reference_state();
  reset_dump_scanner();
  reset_key_table();
  reset_node_state();
  reset_relayout();
  reset_printers();
  reset_tree_lookup_cache();
  reset_tree_store();
  run = RunState{};
  command = CommandState{};
  dictionary_counts = DictionaryCounts{};
  areas = ApplicationAreas{};
  tables = TableSection{};
  run_release_hook = nullptr;
  set_allocation_failure(0);
}

}  // namespace

extern "C" void* __wrap__ZN4korv14allocate_arrayEll(int64_t count, int64_t size) {
  void* block = __real__ZN4korv14allocate_arrayEll(count, size);
  if (block != nullptr) held_blocks().insert(block);
  return block;
}

extern "C" void __wrap__ZN4korv14release_memoryEPv(void* block) {
  held_blocks().erase(block);
  __real__ZN4korv14release_memoryEPv(block);
}

// Opening a file for writing, and removing one, wrapped as well: a test
// case names any path it likes (the application's messages and scripts
// hold the paths), so during a run the program may write and remove files
// only inside the work directory; anywhere else the call fails as a file
// that cannot be opened does.
extern "C" int __real_open(const char* path, int flags, ...);
extern "C" int __real_unlink(const char* path);

namespace {

std::string& run_work_directory() {
  static std::string dir;
  return dir;
}

bool inside_work_directory(const char* path) {
  const std::string& dir = run_work_directory();
  if (path == nullptr || dir.empty()) return false;
  const std::string p = path;
  if (p.compare(0, dir.size() + 1, dir + "/") != 0) return false;
  return p.find("/../") == std::string::npos && p.find("/..", p.size() >= 3 ? p.size() - 3 : 0) ==
                                                    std::string::npos;
}

bool writes(int flags) {
  return (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0 ||
         (flags & O_TMPFILE) == O_TMPFILE;
}

}  // namespace

extern "C" int __wrap_open(const char* path, int flags, ...) {
  int mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, int);
    va_end(args);
  }
  if (run_end_jump != nullptr && writes(flags) && !inside_work_directory(path)) {
    errno = EACCES;
    return -1;
  }
  const int fd = __real_open(path, flags, mode);
  if (run_end_jump != nullptr && fd >= 0) run_descriptors().push_back(fd);
  return fd;
}

extern "C" int __wrap_unlink(const char* path) {
  if (run_end_jump != nullptr && !inside_work_directory(path)) {
    errno = EACCES;
    return -1;
  }
  return __real_unlink(path);
}

extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (run_end_jump != nullptr) {
    // abort_run takes the release hook down before it releases.
    run_aborted = korv::run_release_hook == nullptr;
    std::jmp_buf* jump = run_end_jump;
    run_end_jump = nullptr;
    run_end_code = code;
    std::longjmp(*jump, 1);
  }
  __real_exit(code);
}

namespace korv_fuzz {

std::string run_directory(const std::string& surface) {
  const char* root = std::getenv("KORV_FUZZ_ROOT");
  const std::string base = root != nullptr && root[0] != '\0' ? root : "/tmp";
  const std::string dir = base + "/korv-fuzz-" + surface;
  mkdir(base.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  mkdir((dir + "/tmp").c_str(), 0755);
  // What an earlier process left there goes: the directory starts empty.
  for (const std::string& d : {dir, dir + "/tmp"}) {
    if (DIR* listing = opendir(d.c_str())) {
      std::vector<std::string> names;
      while (const dirent* e = readdir(listing)) {
        if (e->d_type == DT_REG) names.push_back(e->d_name);
      }
      closedir(listing);
      for (const std::string& name : names) unlink((d + "/" + name).c_str());
    }
  }
  return dir;
}

bool write_file(const std::string& path, const void* bytes, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = size == 0 || std::fwrite(bytes, 1, size, f) == size;
  return std::fclose(f) == 0 && written;
}

bool write_file(const std::string& path, const std::string& bytes) {
  return write_file(path, bytes.data(), bytes.size());
}

std::vector<std::pair<std::string, std::string>> files_of_last_run(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  const KeptFiles& kept = kept_files();
  for (const std::string& name : regular_files(dir)) {
    if (kept.dir == dir && kept.files.count(name) != 0) continue;
    std::string bytes;
    if (FILE* f = std::fopen((dir + "/" + name).c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
      std::fclose(f);
    }
    files.emplace_back(name, bytes);
  }
  return files;
}

int run_in_process(const std::string& dir, const std::string& app, const std::string& input,
                   int entry) {
  remove_files_of_earlier_runs(dir);
  run_work_directory() = dir;
  run_descriptors().clear();
  static std::string program, entry_text;
  program = dir + "/korvexec";
  entry_text = std::to_string(entry);
  static std::vector<char*> argv;
  argv = {program.data(), const_cast<char*>(app.c_str()), const_cast<char*>(input.c_str()),
          entry_text.data(), nullptr};
  const int argc = entry > 0 ? 4 : 3;
  if (entry <= 0) argv[3] = nullptr;
  korv::set_allocation_failure(0);
  korv::set_allocation_ceiling(kRunAllocationCeiling);
  static std::jmp_buf jump;
  run_aborted = false;
  if (setjmp(jump) == 0) {
    run_end_jump = &jump;
    korv::korvexec_main(argc, argv.data());
  }
  run_end_jump = nullptr;
  const int code = run_end_code;
  release_what_the_run_left();
  reset_to_start_up();
  release_abandoned_blocks();
  restore_kept_files();
  return code;
}

}  // namespace korv_fuzz

#include "program/temp_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "forest/forest_dump.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

TempDumpState temp_dump;

namespace {

constexpr char kTmpDirectory[] = "/tmp/";
// A name taken by a file of another run (a process id used again) is passed
// over; this many names are tried before the creation counts as failed.
constexpr int32_t kNameAttempts = 64;

// Creates a fresh file of this run in tmp/; its descriptor, or -1.
int create_fresh_file() {
  TempDumpState& t = temp_dump;
  for (int32_t attempt = 0; attempt < kNameAttempts; ++attempt) {
    const int32_t n = ++t.counter;
    const int written = std::snprintf(t.path + t.directory_len,
                                      sizeof(t.path) - static_cast<size_t>(t.directory_len),
                                      ".forest-%ld-%d", static_cast<long>(getpid()), n);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(t.path) - t.directory_len) return -1;
    int fd = -1;
    do {
      fd = ::open(t.path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Whether path still names the regular file this run wrote.
bool still_ours() {
  struct stat st;
  return ::lstat(temp_dump.path, &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<int64_t>(st.st_dev) == temp_dump.device &&
         static_cast<int64_t>(st.st_ino) == temp_dump.inode;
}

}  // namespace

bool set_temp_dump_directory(const char* program_path, int64_t dir_len) {
  TempDumpState& t = temp_dump;
  const int64_t tail = static_cast<int64_t>(sizeof(kTmpDirectory)) - 1;
  // Room for the name of a file behind the directory.
  if (dir_len < 0 || dir_len + tail + 64 > static_cast<int64_t>(sizeof(t.directory))) return false;
  std::memcpy(t.directory, program_path, static_cast<size_t>(dir_len));
  std::memcpy(t.directory + dir_len, kTmpDirectory, sizeof(kTmpDirectory));
  t.directory_len = static_cast<int32_t>(dir_len + tail);
  std::memcpy(t.path, t.directory, static_cast<size_t>(t.directory_len) + 1);
  return true;
}

int32_t write_temp_dump(int16_t step) {
  TempDumpState& t = temp_dump;
  remove_temp_dump();
  const int fd = t.directory_len > 0 ? create_fresh_file() : -1;
  if (fd < 0) {
    print_message(MSG_FOREST_DUMP_NOT_CREATED);
    return 0;
  }
  t.live = true;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    ::unlink(t.path);
    t.live = false;
    print_message(MSG_FOREST_DUMP_NOT_CREATED);
    return 0;
  }
  t.device = static_cast<int64_t>(st.st_dev);
  t.inode = static_cast<int64_t>(st.st_ino);
  // The dumper closes fd and reports its own failure.
  if (dump_forest_to_file(step, fd) != 1) {
    remove_temp_dump();
    return 0;
  }
  return 1;
}

int32_t reload_temp_dump(int16_t* step, DictionaryCounts* counts) {
  TempDumpState& t = temp_dump;
  if (!t.live) {
    print_message(MSG_NO_TREE_LOADED);
    return 0;
  }
  free_tree_store();
  if (init_tree_store() < 0) {
    remove_temp_dump();
    print_message(MSG_NO_TREE_STORE);
    return 0;
  }
  if (!still_ours()) {
    remove_temp_dump();
    print_message(MSG_NO_TREE_LOADED);
    return 0;
  }
  load_forest_text(step, t.path, counts);
  remove_temp_dump();
  return *step >= 1 ? 1 : 0;
}

int32_t compact_forest_through_temp_dump(int16_t* step, DictionaryCounts* counts) {
  if (write_temp_dump(*step) != 1) return 0;
  return reload_temp_dump(step, counts);
}

void remove_temp_dump() {
  TempDumpState& t = temp_dump;
  if (!t.live) return;
  t.live = false;
  // Only the file this run created goes: a file put in its place is left.
  if (still_ours()) ::unlink(t.path);
}

void reset_temp_dump() {
  remove_temp_dump();
  temp_dump = TempDumpState{};
}

}  // namespace korv

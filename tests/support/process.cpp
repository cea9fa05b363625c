// Temporary directories and a fork/exec runner for end-to-end tests.
#include "support/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fixture {

namespace {

// Pairs a directory with the process that made it. make_temp_dir adds an entry after each success
// and remove_made_dirs walks the list at exit; entries stay even when a TempDir has already
// removed its directory.
struct MadeDir {
  pid_t maker;
  std::string path;
};

// The list is allocated once and never deleted, so it still exists when the exit handler reads it,
// whatever order static destructors run in.
std::vector<MadeDir>& made_dirs() {
  static std::vector<MadeDir>* dirs = new std::vector<MadeDir>();
  return *dirs;
}

// Only the process that made a directory removes it: a forked child holds
// the same list and must leave its parent's directories alone.
void remove_made_dirs() {
  const pid_t self = getpid();
  for (const MadeDir& d : made_dirs()) {
    if (d.maker != self) continue;
    // With an error_code, remove_all reports failure there instead of throwing; a path that is
    // already gone simply counts as nothing removed.
    std::error_code ignored;
    std::filesystem::remove_all(d.path, ignored);
  }
}

}  // namespace

std::string make_temp_dir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so from here on pattern holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  // The static initialiser runs once, so the handler is registered a single time however many
  // directories follow.
  static const bool registered = std::atexit(remove_made_dirs) == 0;
  (void)registered;
  made_dirs().push_back({getpid(), pattern});
  return pattern;
}

TempDir::TempDir() : path_(make_temp_dir("korv")) {
  if (!path_.empty()) mkdir((path_ + "/tmp").c_str(), 0755);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool TempDir::write(const std::string& name, const std::string& bytes) const {
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::string TempDir::read(const std::string& name) const { return read_file(file(name)); }

bool TempDir::exists(const std::string& name) const {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is missing still counts as
  // existing.
  return lstat(file(name).c_str(), &st) == 0;
}

std::string TempDir::link_program(const std::string& binary, const std::string& name) const {
  std::string link = file(name);
  // symlink fails when the name is taken, so an earlier link must go first.
  unlink(link.c_str());
  if (symlink(binary.c_str(), link.c_str()) != 0) return std::string();
  return link;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::string();
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd) {
  if (args.empty()) return -1;
  // Files, unlike pipes, need no reader while the program runs, so the parent can wait first and
  // read afterwards.
  char out_name[] = "/tmp/korv-out-XXXXXX";
  char err_name[] = "/tmp/korv-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  if (out_fd < 0 || err_fd < 0) {
    if (out_fd >= 0) close(out_fd), unlink(out_name);
    if (err_fd >= 0) close(err_fd), unlink(err_name);
    return -1;
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    int in_fd = open("/dev/null", O_RDONLY);
    if (in_fd >= 0) dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    // _exit skips the exit handlers and stdio buffers inherited from the parent.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  int result = -1;
  if (pid > 0) {
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (WIFEXITED(status)) result = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result = 128 + WTERMSIG(status);
  }
  close(out_fd);
  close(err_fd);
  // read_file opens the file by name, so it starts at byte 0 wherever the child's writes left the
  // shared offset.
  if (out) *out = read_file(out_name);
  if (err) *err = read_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return result;
}

}  // namespace fixture

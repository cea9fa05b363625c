// Helpers for end-to-end tests: a temporary program directory and a runner
// that starts a binary by absolute path and captures what it writes.
#pragma once

#include <string>
#include <vector>

namespace fixture {

// Makes a fresh directory /tmp/<prefix>-XXXXXX and returns its path (empty on
// failure). A directory still there when the process that made it exits is
// removed with all its contents then: a death-test child that re-runs a test
// makes its own directories and ends with exit(), past every destructor.
std::string make_temp_dir(const std::string& prefix);

// A fresh directory /tmp/korv-XXXXXX with an empty "tmp/" subdirectory
// (where the program keeps its temporary forest dump), removed with all its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes `bytes` to file(name); false on failure.
  bool write(const std::string& name, const std::string& bytes) const;
  // Reads file(name) whole; empty when it cannot be read.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;
  // Makes file(name) a symbolic link to `binary` and returns its path, so a
  // program started through it finds its own directory (and tmp/) here.
  std::string link_program(const std::string& binary, const std::string& name = "korvexec") const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);

// Runs args[0] (an absolute path, not searched in PATH) with args as its
// argument vector, in directory `cwd` when it is not empty, with standard
// input from /dev/null. Standard output and standard error go to files and
// are returned in *out and *err (either may be null). Returns the exit
// status (0..255), 128 + the signal number when the program was killed, or
// -1 when it could not be started.
int run_program(const std::vector<std::string>& args, std::string* out, std::string* err,
                const std::string& cwd = "");

}  // namespace fixture

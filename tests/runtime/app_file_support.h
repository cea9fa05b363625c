// Helpers of the application-file and listing tests: a temporary directory,
// standard-error capture, and loading a built application as start-up does
// (decode the header, then load the table section).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/memory.h"
#include "support/app_builder.h"
#include "support/process.h"

namespace apptest {

struct TempDir {
  std::string path;
  TempDir() : path(fixture::make_temp_dir("korv-appfile")) {}
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return path + "/" + name; }
};

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Standard error (descriptor 2) goes to a temporary file until finish().
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    file_ = std::tmpfile();
    dup2(fileno(file_), 2);
  }
  ~StderrCapture() {
    if (saved_ >= 0) finish();
  }
  std::string finish() {
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fclose(file_);
    return out;
  }

 private:
  int saved_ = -1;
  FILE* file_ = nullptr;
};

// Decodes the header of the file at `path` into korv::areas; false when the
// header is refused.
inline bool decode_header_of(const std::string& path) {
  std::string header = read_file(path);
  header.resize(korv::kApplicationHeaderSize, '\0');
  return korv::decode_application_header(reinterpret_cast<const uint8_t*>(header.data()),
                                         &korv::areas);
}

// Loads the application file at `path` as start-up does. -1: header refused.
inline int load_file(const std::string& path, std::string* title = nullptr) {
  if (!decode_header_of(path)) return -1;
  char text[korv::kTitleMaxBytes];
  int16_t len = -1;
  const int loaded = korv::load_application_tables(path.c_str(), text, &len);
  if (title != nullptr) title->assign(text, len > 0 ? len : 0);
  return loaded;
}

// Writes the application and loads it.
inline int load_app(const fixture::AppBuilder& app, const std::string& path,
                    std::string* title = nullptr, fixture::Layout* layout = nullptr) {
  if (!app.write(path, layout)) return -2;
  return load_file(path, title);
}

// Back to the start-up state of the table section, the areas and the listing.
inline void reset_all() {
  korv::reset_listing();
  if (korv::areas.app_file_fd >= 0) close(korv::areas.app_file_fd);
  korv::areas = korv::ApplicationAreas{};
  korv::free_application_tables();
  korv::set_allocation_failure(0);
}

// A path message: the bytes and the NUL that ends them, as applications store it.
inline std::string path_message(const std::string& path) { return path + std::string(1, '\0'); }

}  // namespace apptest

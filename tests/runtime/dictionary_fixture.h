// Shared by the dictionary and template-table tests: writes an application
// built by the fixture builder to a temporary file, opens it the way
// start-up does (header decoded into `areas`, table section loaded so that
// numbered messages can be read on standard error, descriptor kept in
// areas.app_file_fd) and undoes all of it afterwards.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "support/app_builder.h"
#include "support/process.h"

namespace dictionary_test {

// Counts filled with a pattern, so that a test sees which ones a loader wrote.
inline korv::DictionaryCounts garbage_counts() {
  korv::DictionaryCounts c;
  for (int16_t* f : {&c.reserved, &c.step_count, &c.last_step_attribute_slot,
                     &c.attribute_def_count, &c.last_attribute_descriptor, &c.last_value_name,
                     &c.last_set_constant, &c.last_value_range, &c.last_template_index,
                     &c.last_template_cell}) {
    *f = 0x7777;
  }
  for (int32_t* f : {&c.name_pool_bytes, &c.last_sorted_name, &c.last_template_set,
                     &c.last_template_chunk, &c.unused_template_count}) {
    *f = 0x77777777;
  }
  return c;
}

class OpenedApplication {
 public:
  OpenedApplication() {
    dir_ = fixture::make_temp_dir("korv-dictionary");
    if (dir_.empty()) dir_ = "/tmp";
    path_ = dir_ + "/app.bin";
  }
  ~OpenedApplication() {
    close_file();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  OpenedApplication(const OpenedApplication&) = delete;
  OpenedApplication& operator=(const OpenedApplication&) = delete;

  const std::string& dir() const { return dir_; }

  // Writes and opens the file; false (with a test failure) when any step fails.
  bool open(const fixture::AppBuilder& app, fixture::Layout* layout = nullptr) {
    close_file();
    if (!app.write(path_, layout)) {
      ADD_FAILURE() << "cannot write " << path_;
      return false;
    }
    const int fd = ::open(path_.c_str(), O_RDONLY);
    uint8_t header[korv::kApplicationHeaderSize] = {};
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !korv::decode_application_header(header, &korv::areas)) {
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "cannot open the application header of " << path_;
      return false;
    }
    if (korv::load_application_tables(path_.c_str(), nullptr, nullptr) != 1) {
      ::close(fd);
      ADD_FAILURE() << "cannot load the table section of " << path_;
      return false;
    }
    korv::areas.app_file_fd = fd;
    return true;
  }

  void close_file() {
    korv::set_allocation_failure(0);
    if (korv::areas.app_file_fd >= 0) ::close(korv::areas.app_file_fd);
    korv::areas = korv::ApplicationAreas{};
    korv::free_application_tables();
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace dictionary_test

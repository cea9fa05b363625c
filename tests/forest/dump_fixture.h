// Shared by the dump tests: an application built by the fixture builder,
// loaded the way start-up loads it (header, table section, dictionary, a
// templates, a work_text of max_text_length characters), and undone afterwards. Also
// small file helpers for the dump files a test writes and reads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forest/dump_scanner.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/process.h"

namespace dump_test {

// The standard application with the hex prefix that the forest writer puts
// before hex texts (a backslash and a 'v').
inline fixture::AppBuilder dump_application(const std::string& dir) {
  fixture::AppBuilder app = fixture::standard_application(dir);
  app.keywords[59] = "\\v";
  return app;
}

class LoadedApplication {
 public:
  LoadedApplication() {
    dir_ = fixture::make_temp_dir("korv-dump");
    if (dir_.empty()) dir_ = "/tmp";
  }
  ~LoadedApplication() {
    unload();
    for (const std::string& f : files_) unlink(f.c_str());
    unlink(file("app.bin").c_str());
    rmdir(dir_.c_str());
  }
  LoadedApplication(const LoadedApplication&) = delete;
  LoadedApplication& operator=(const LoadedApplication&) = delete;

  const std::string& dir() const { return dir_; }
  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Writes, opens and loads the application; false (with a test failure)
  // when any step fails.
  bool load(const fixture::AppBuilder& app) {
    unload();
    const std::string path = file("app.bin");
    if (!app.write(path)) {
      ADD_FAILURE() << "cannot write " << path;
      return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    uint8_t header[korv::kApplicationHeaderSize] = {};
    if (fd < 0 || pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
        !korv::decode_application_header(header, &korv::areas)) {
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << "cannot open the application header of " << path;
      return false;
    }
    if (korv::load_application_tables(path.c_str(), nullptr, nullptr) != 1) {
      ::close(fd);
      ADD_FAILURE() << "cannot load the table section of " << path;
      return false;
    }
    korv::areas.app_file_fd = fd;
    if (korv::load_dictionary(&counts_) != 0 || korv::load_template_table(&counts_) != 0) {
      ADD_FAILURE() << "cannot load the dictionary or templates of " << path;
      return false;
    }
    work_text_.assign(static_cast<size_t>(korv::tables.max_text_length) *
                          static_cast<size_t>(korv::tables.char_width),
                      '\0');
    korv::run.buffers.work_text = work_text_.data();
    return true;
  }

  void unload() {
    korv::run.buffers.work_text = nullptr;
    korv::free_template_table();
    korv::free_dictionary();
    if (korv::areas.app_file_fd >= 0) ::close(korv::areas.app_file_fd);
    korv::areas = korv::ApplicationAreas{};
    korv::free_application_tables();
  }

  // Writes a file of the test directory, removed with it.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    files_.push_back(path);
    return path;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }
  // Registers a file that the code under test writes, for removal.
  std::string scratch(const std::string& name) {
    files_.push_back(file(name));
    return file(name);
  }

  korv::DictionaryCounts* counts() { return &counts_; }
  const std::vector<char>& work_text() const { return work_text_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  std::vector<char> work_text_;
  korv::DictionaryCounts counts_;
};

// Empties the scanner, the tree store, the nodes and the key table, and
// starts an empty forest in step 0 with its areas at the given bases, as
// start-up does.
inline void start_empty_forest(int32_t node_base, int32_t set_base, int32_t chunk_base) {
  using namespace korv;
  reset_dump_scanner();
  reset_tree_store();
  reset_node_state();
  reset_key_table();
  tree_state.node_area_base = node_base;
  tree_state.set_area_base = set_base;
  tree_state.chunk_area_base = chunk_base;
  init_tree_store();
  run.forest = ForestHeader{};
  run.forest.base_tops[0] = node_base;
  run.forest.base_tops[1] = set_base;
  run.forest.base_tops[2] = chunk_base;
  run.current_step = 0;
  run.step = StepValues{};
}

// The entries of tree i from its first position to its last, as the read
// sequence gives them; none for a tree without a first position.
inline std::vector<int32_t> tree_entries(int16_t i) {
  using namespace korv;
  const SequenceSpan span = run.forest.sequence_table[i];
  std::vector<int32_t> out;
  if (span.first < 1) return out;
  select_sequence(i, span.first);
  for (int32_t p = span.first; p <= span.last; ++p) {
    read_sequence_value();
    out.push_back(tree_state.value_register);
  }
  return out;
}

// Random forests of up to 16 trees four deep that share nodes.
inline fixture::RandomForestOptions shared_forests(int children, int extra_nodes, int keys) {
  fixture::RandomForestOptions o;
  o.max_trees = 16;
  o.max_children = children;
  o.max_depth = 4;
  o.extra_nodes = extra_nodes;
  o.max_keys = keys;
  o.share_nodes = true;
  return o;
}

}  // namespace dump_test

// Shared by the printer and key-dump tests: the standard application with
// short listing keywords, loaded in process, an empty forest of step 1
// (six attributes: 0 FLAGS, 1 CAT, 2 COUNT, 3 TEXT, 4 REF, 5 WORD) and
// helpers that make nodes and trees and capture what goes to the listing.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dump_fixture.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/printers.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/forest_header.h"
#include "runtime/listing.h"
#include "runtime/run_state.h"
#include "support/app_builder.h"

namespace printer_test {

enum Attr : int16_t { FLAGS = 0, CAT = 1, COUNT = 2, TEXT = 3, REF = 4, WORD = 5 };

// Listing keywords chosen so that expected lines read easily.
inline void use_listing_keywords(fixture::AppBuilder& app) {
  const std::pair<int, const char*> k[] = {
      {72, "T"}, {73, ":"}, {74, "("}, {75, ")"}, {76, ","}, {77, "<"}, {78, "="},
      {79, ">"}, {80, "#"}, {81, "|"}, {82, "="}, {83, "("}, {86, ";"}, {87, "?E"},
      {88, "?S"}, {89, "?K"}, {90, "."}, {131, "NODES"}, {132, "END"}};
  for (const auto& [n, text] : k) app.keywords[n] = text;
}
inline fixture::AppBuilder printer_application(const std::string& dir) {
  fixture::AppBuilder app = dump_test::dump_application(dir);
  use_listing_keywords(app);
  return app;
}

class ForestTest : public ::testing::Test {
 protected:
  dump_test::LoadedApplication env;
  korv::ForestHeader forest;

  void SetUp() override { ASSERT_TRUE(start(printer_application(env.dir()))); }
  void TearDown() override {
    korv::run.forest = korv::ForestHeader{};
    korv::run.step = korv::StepValues{};
    korv::reset_listing();
    korv::reset_printers();
    korv::reset_key_table();
    korv::reset_tree_store();
    korv::reset_node_state();
  }

  // Loads the application and starts an empty forest of step 1.
  bool start(const fixture::AppBuilder& app) {
    korv::reset_listing();
    korv::reset_printers();
    korv::reset_key_table();
    korv::reset_tree_store();
    korv::reset_node_state();
    if (!env.load(app)) return false;
    env.scratch("listing.txt");
    return fresh_forest();
  }

  // An empty forest of step 1 and an empty key table, the application kept.
  bool fresh_forest() {
    korv::reset_key_table();
    korv::reset_tree_store();
    korv::reset_node_state();
    korv::tree_state.node_area_base = 2 * korv::kNodeRecordsPerPage;
    korv::tree_state.set_area_base = 2 * korv::kTreeSetsPerPage;
    korv::tree_state.chunk_area_base = 2 * korv::kStringChunksPerPage;
    if (korv::init_tree_store() != 1) return false;
    select_step(1);
    forest = korv::ForestHeader{};
    forest.base_tops[0] = korv::tree_state.node_area_base;
    forest.base_tops[1] = korv::tree_state.set_area_base;
    forest.base_tops[2] = korv::tree_state.chunk_area_base;
    korv::set_tree_store_marks(forest.base_tops[0], forest.base_tops[1], forest.base_tops[2], 0);
    korv::run.forest = forest;  // the forest the loaders work on
    return true;
  }

  static void select_step(int16_t s) {
    const korv::StepDescriptor* d = korv::dictionary.step_table.at(s);
    korv::run.step.attribute_count = d->attribute_count;
    korv::run.step.template_cell_base = d->template_cell_base;
    korv::run.step.template_set_base = d->template_set_base;
    korv::run.step.template_chunk_base = d->template_chunk_base;
    korv::run.step.step_stamp = d->stamp;
    korv::run.step.step_stamp_2 = d->stamp_2;
  }

  static int32_t new_node() {
    int32_t out = 0, reference = 0;
    korv::make_node(&out, 0, &reference);
    return out;
  }
  static void set_word(int32_t n, int16_t a, uint32_t v, int word = 0) {
    korv::get_node_attr_set_for_write(n, a)->words[word] |= v;
  }
  static void set_text(int32_t n, int16_t a, const std::string& text) {
    korv::write_node_attr_text(n, a, static_cast<int>(text.size()), text.data());
  }
  // Tree i of the forest holds `values` from position 1 on.
  void tree(int16_t i, const std::vector<int32_t>& values) {
    korv::select_sequence(i, 1);
    for (int32_t v : values) {
      korv::tree_state.value_register = v;
      korv::write_sequence_value();
    }
    forest.sequence_table[i] = {values.empty() ? 0 : 1, static_cast<int32_t>(values.size())};
    if (forest.sequence_count < i + 1) forest.sequence_count = static_cast<int16_t>(i + 1);
  }
  // Forest tops as a load leaves them: everything made so far lies below
  // base_tops[0].
  void close_forest() {
    int32_t key_count = 0;
    korv::get_tree_store_tops(&forest.base_tops[0], &forest.base_tops[1], &forest.base_tops[2],
                              &key_count);
    forest.base_tops[3] = key_count;
  }

  // What `body` writes to the listing (after its title and heading).
  template <typename Body>
  std::string listed(Body body) {
    korv::open_listing("H", 1, "", 0, "", 0, "", 0);
    EXPECT_TRUE(korv::listing.listing_open);
    const off_t start = lseek(korv::listing.listing_fd, 0, SEEK_CUR);
    body();
    korv::close_listing();
    return env.read("listing.txt").substr(static_cast<size_t>(start));
  }
};

inline std::string blanks(size_t n) { return std::string(n, ' '); }

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

}  // namespace printer_test

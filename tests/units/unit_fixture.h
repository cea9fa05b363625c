// What the compiled-unit tests share: the opcodes their code uses, and a
// test base that writes the standard application with the unit areas a
// test gives, loads its table section, keeps the descriptor open as
// start-up does, sets the step's stamps and opens the listing; after each
// test every unit cache is released and the application's state brought
// back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "runtime/app_file.h"
#include "runtime/app_file_support.h"
#include "runtime/listing.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "support/app_builder.h"
#include "units/unit_cache.h"

namespace unit_test {

// Opcodes and their lengths in words, as the instruction format gives them.
constexpr int32_t OP_PUSH_CONST = 0;       // 2 words
constexpr int32_t OP_PUSH_LITERAL = 1;     // 3 words
constexpr int32_t OP_CALL_SUB = 56;        // 3 words + the count in word 2
constexpr int32_t OP_RETURN_SUB = 160;     // 1 word
constexpr int32_t OP_END_CONDITION = 162;  // 1 word
constexpr int32_t OP_END = 163;            // 1 word

// A kind's loader (load_generation_rules, load_tree_grammar, ...).
using Loader = void (*)(const char*, int16_t, int16_t, int16_t*, korv::UnitInfo*);

class UnitAreaTest : public ::testing::Test {
 protected:
  UnitAreaTest(uint64_t step_stamp, uint64_t step_stamp_2)
      : step_stamp_(step_stamp), step_stamp_2_(step_stamp_2) {}

  void TearDown() override {
    korv::set_allocation_failure(0);
    korv::free_unit_caches();
    release_kinds();
    apptest::reset_all();
    korv::run.step = korv::StepValues{};
  }
  // The kinds' own releases, which also reset their views.
  virtual void release_kinds() = 0;

  // The standard application with these unit areas (header field -> area),
  // or `base` as it stands.
  void open_app(const std::map<int, fixture::Bytes>& unit_areas,
                fixture::AppBuilder* base = nullptr) {
    close_app();
    fixture::AppBuilder app =
        base != nullptr ? *base : fixture::standard_application(dir.path, &paths);
    if (base == nullptr) app.unit_areas = unit_areas;
    ASSERT_EQ(apptest::load_app(app, app_path, nullptr, &layout), 1);
    korv::areas.app_file_fd = open(app_path.c_str(), O_RDONLY);
    ASSERT_GE(korv::areas.app_file_fd, 0);
    korv::run.step.step_stamp = step_stamp_;
    korv::run.step.step_stamp_2 = step_stamp_2_;
    korv::open_listing("", 0, "", 0, "", 0, "", 0);
  }
  void close_app() {
    korv::free_unit_caches();
    apptest::reset_all();
  }
  std::string listing() {
    korv::close_listing();
    return apptest::read_file(paths.listing);
  }
  // Rewrites bytes of the area of header field `field` in the file, which
  // stays open.
  void patch_area(int field, int64_t at, const fixture::Bytes& bytes) {
    fixture::Bytes file = apptest::read_file(app_path);
    file.replace(static_cast<size_t>(layout.unit_areas.at(field) + at), bytes.size(), bytes);
    apptest::write_file(app_path, file);
  }

  // The status the loader gives for the unit (name, step); `info` as the
  // loader fills it.
  static int16_t load(Loader loader, const std::string& name, int16_t step,
                      korv::UnitInfo* info = nullptr) {
    int16_t status = 99;
    korv::UnitInfo scratch;
    loader(name.data(), static_cast<int16_t>(name.size()), step, &status,
           info != nullptr ? info : &scratch);
    return status;
  }

  apptest::TempDir dir;
  std::string app_path = dir.file("app.bin");
  fixture::StandardPaths paths;
  fixture::Layout layout;

 private:
  uint64_t step_stamp_, step_stamp_2_;
};

}  // namespace unit_test

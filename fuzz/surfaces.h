// The input surfaces of korvexec as fuzz targets: for each, the fixed
// application (written by the fixture builder) that a test case runs in,
// how a test case becomes the surface's bytes, and the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korv_fuzz {

struct Surface {
  const char* name;
  // Writes the fixed application and every file it reads into `dir`.
  void (*prepare)(const std::string& dir);
  // Runs one test case in `dir`; returns the run's exit status.
  int (*run)(const std::string& dir, const uint8_t* data, size_t size);
  // Test cases built by the fixture builder: valid inputs of the surface,
  // for an application prepared in `dir`.
  std::vector<std::string> (*seeds)(const std::string& dir);
};

// Every surface, by name: app_file, script, forest_dump, key_dump,
// analysis_input, record_files, tree_grammar, graft_dump.
const std::vector<Surface>& surfaces();
const Surface* find_surface(const std::string& name);

}  // namespace korv_fuzz

// The body of a fuzz target for one surface: the fixed application is
// written on the first test case, then every case runs in-process.
#define KORV_FUZZ_TARGET(surface_name)                                                   \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {              \
    static const korv_fuzz::Surface* surface = korv_fuzz::find_surface(surface_name);    \
    static const std::string dir = [] {                                                  \
      const std::string d = korv_fuzz::run_directory(surface_name);                      \
      surface->prepare(d);                                                               \
      return d;                                                                          \
    }();                                                                                 \
    surface->run(dir, data, size);                                                       \
    return 0;                                                                            \
  }

// Writes the seed corpus of every fuzz target: make_corpus <directory>
// gives <directory>/<surface>/seed-<n>, each a test case of that surface
// built by the fixture builder.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <directory>\n");
    return 2;
  }
  const std::string out = argv[1];
  mkdir(out.c_str(), 0755);
  for (const korv_fuzz::Surface& s : korv_fuzz::surfaces()) {
    const std::string dir = out + "/" + s.name;
    mkdir(dir.c_str(), 0755);
    const std::vector<std::string> seeds = s.seeds(korv_fuzz::run_directory(s.name));
    for (size_t i = 0; i < seeds.size(); ++i) {
      const std::string path = dir + "/seed-" + std::to_string(i + 1);
      if (!korv_fuzz::write_file(path, seeds[i])) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", path.c_str());
        return 1;
      }
    }
    std::printf("%s: %zu seeds\n", s.name, seeds.size());
  }
  return 0;
}

// Checks that a run leaves nothing behind that changes the next one: for
// every surface, each seed runs, then another seed cut to half its length
// (most cuts end the run through a refusal), then the first seed again;
// both runs of the first seed must give the same exit status and write the
// same files with the same bytes. A state kept from run to run would make
// a fuzzer's finding impossible to reproduce from its test case alone.
//
//   repeat_check [surface ...]   (all surfaces when none is named)
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/harness.h"
#include "fuzz/surfaces.h"

namespace {

struct Outcome {
  int status;
  std::vector<std::pair<std::string, std::string>> files;
  bool operator==(const Outcome& o) const { return status == o.status && files == o.files; }
};

Outcome run_case(const korv_fuzz::Surface& s, const std::string& dir, const std::string& bytes) {
  Outcome o;
  o.status = s.run(dir, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  o.files = korv_fuzz::files_of_last_run(dir);
  return o;
}

void describe_difference(const Outcome& a, const Outcome& b) {
  if (a.status != b.status) std::fprintf(stderr, "  exit status %d, then %d\n", a.status, b.status);
  for (const auto& [name, bytes] : a.files) {
    bool same = false, present = false;
    for (const auto& [other, other_bytes] : b.files) {
      if (other != name) continue;
      present = true;
      same = other_bytes == bytes;
    }
    if (!present) std::fprintf(stderr, "  %s written only the first time\n", name.c_str());
    else if (!same) std::fprintf(stderr, "  %s differs\n", name.c_str());
  }
  for (const auto& [name, bytes] : b.files) {
    bool present = false;
    for (const auto& f : a.files) present = present || f.first == name;
    if (!present) std::fprintf(stderr, "  %s written only the second time\n", name.c_str());
  }
}

bool check_surface(const korv_fuzz::Surface& s) {
  const std::string dir = korv_fuzz::run_directory(s.name);
  s.prepare(dir);
  const std::vector<std::string> seeds = s.seeds(dir);
  bool ok = true;
  for (size_t i = 0; i < seeds.size(); ++i) {
    const std::string& other = seeds[(i + 1) % seeds.size()];
    const Outcome first = run_case(s, dir, seeds[i]);
    run_case(s, dir, other.substr(0, other.size() / 2));
    run_case(s, dir, other);
    const Outcome again = run_case(s, dir, seeds[i]);
    if (!(first == again)) {
      std::fprintf(stderr, "repeat_check %s: seed %zu gives another result after other runs\n", s.name,
                   i + 1);
      describe_difference(first, again);
      ok = false;
    }
  }
  std::printf("repeat_check %s: %zu seeds, %s\n", s.name, seeds.size(), ok ? "same results" : "DIFFERENT");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool ok = true;
  if (argc == 1) {
    for (const korv_fuzz::Surface& s : korv_fuzz::surfaces()) ok = check_surface(s) && ok;
  } else {
    for (int i = 1; i < argc; ++i) ok = check_surface(*korv_fuzz::find_surface(argv[i])) && ok;
  }
  return ok ? 0 : 1;
}

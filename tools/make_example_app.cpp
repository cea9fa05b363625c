// Writes the example application of the README's main job into a directory:
// the application file app.kvx (analysis, two tree-grammar steps and
// generation, support/pipeline_units.h), an input text, and bin/korvexec (a
// link to the built program) with the bin/tmp/ directory that korvexec
// works in between the tree-grammar steps.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/app_builder.h"
#include "support/process.h"
#include "support/pipeline_units.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_example_app <directory>\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const std::string& d : {dir, dir + "/bin", dir + "/bin/tmp", dir + "/out"}) {
    mkdir(d.c_str(), 0777);
  }
  fixture::AppBuilder app = fixture::standard_application(dir);
  // Analyse the input text into tree 1, rewrite it in two tree-grammar
  // steps (each lists the forest after it), and generate its words.
  fixture::add_pipeline_units(&app);
  const fixture::Script script = fixture::pipeline_script(dir + "/out/words.txt");
  app.scripts = {script.text()};
  app.default_script = 0;
  if (!app.write(dir + "/app.kvx")) {
    std::fprintf(stderr, "make_example_app: cannot write %s/app.kvx\n", dir.c_str());
    return 1;
  }
  FILE* input = std::fopen((dir + "/input.txt").c_str(), "w");
  if (input == nullptr) return 1;
  std::fputs("The example input text.\n", input);
  std::fclose(input);
  const std::string program = dir + "/bin/korvexec";
  unlink(program.c_str());
  if (symlink(KORVEXEC_PATH, program.c_str()) != 0) {
    std::fprintf(stderr, "make_example_app: cannot link %s\n", program.c_str());
    return 1;
  }
  std::printf("example application written to %s\n", dir.c_str());
  return 0;
}

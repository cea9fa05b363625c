// Writes the example application of the README's main job into a directory:
// the application file app.kvx, an input text, and bin/korvexec (a link to
// the built program) with the bin/tmp/ directory that korvexec works in.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/process.h"
#include "support/word_units.h"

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
  // A forest of step ANALYSE: a sentence node over two words, one word
  // referring to the other, and a key naming the sentence.
  fixture::ForestSpec forest(app.dictionary, 1);
  const auto sentence = forest.add_node();
  const auto first = forest.add_node();
  const auto second = forest.add_node();
  forest.node(sentence).text("TEXT", "The example input text.").enumerated("CAT", "CAT", "NOUN");
  forest.node(first).text("TEXT", "example").flags("FLAGS", "FLAGS", {"F-A", "F-C"});
  forest.node(second).text("TEXT", "text").ref("REF", "REF", first).integer("COUNT", "COUNT", -3);
  forest.trees = {fixture::tree(sentence, {fixture::tree(first), fixture::tree(second)})};
  forest.keys = {{"sentence", sentence}};
  FILE* dump = std::fopen((dir + "/input.forest").c_str(), "w");
  if (dump == nullptr) return 1;
  const std::string text = fixture::forest_dump_text(forest);
  std::fwrite(text.data(), 1, text.size(), dump);
  std::fclose(dump);

  // Load the forest, relay it into step TREES and save it, save its key
  // table, then generate the words of its leaves in step OUTPUT.
  fixture::add_word_generation_units(&app, 3, 3);  // step OUTPUT, attribute TEXT
  fixture::Script script;
  script.command(13).f(dir + "/input.forest");
  script.command(15).f(dir + "/out/trees.forest").c("TREES");
  script.command(20).c("").f("out/keys.txt");
  script.command(18).f(dir + "/out/words.txt");
  script.command(16).c("WORDS").c("GDICT").c("OUTPUT").l(1).b(false).b(false).b(false);
  script.end();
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

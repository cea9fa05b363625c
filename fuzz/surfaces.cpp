// The fixed applications and seeds of the fuzz targets. Every application
// is the standard application of the fixture builder with the engine units
// of support/engine_units.h (analysis rules AR with text dictionary TD,
// generation rules FILES with generation dictionary GDICT), or, for the
// dumps, the application with an attribute of every kind.
#include "fuzz/surfaces.h"

#include <algorithm>
#include <cstring>

#include "fuzz/harness.h"
#include "support/app_builder.h"
#include "support/engine_units.h"
#include "support/forest_builder.h"
#include "support/grammar_builder.h"
#include "support/pipeline_units.h"
#include "support/record_builder.h"

namespace korv_fuzz {
namespace {

using fixture::AppBuilder;
using fixture::Bytes;
using fixture::Script;

// The standard application's steps.
constexpr int16_t kStepAnalyse = 1;
constexpr int16_t kStepTrees = 2;
constexpr int16_t kStepOutput = 3;
constexpr int16_t kTextAttribute = 3;  // TEXT, the fourth attribute of every step
constexpr int kStandardAttributes = 6;

// The standard application with the engine units.
AppBuilder full_application(const std::string& dir) {
  AppBuilder app = fixture::standard_application(dir);
  fixture::add_engine_units(&app);
  return app;
}

// Two trees of step ANALYSE: a root over two leaves, one referring to the
// other, and a single node with a key.
fixture::ForestSpec sample_forest(const AppBuilder& app) {
  fixture::ForestSpec f(app.dictionary, kStepAnalyse);
  const auto root = f.add_node();
  const auto left = f.add_node();
  const auto right = f.add_node();
  const auto single = f.add_node();
  f.node(root).text("TEXT", "root text").enumerated("CAT", "CAT", "NOUN");
  f.node(left).integer("COUNT", "COUNT", -7).flags("FLAGS", "FLAGS", {"F-A", "F-C"}).text("TEXT", "left");
  f.node(right).ref("REF", "REF", left).sorted("WORD", "WORD", "ZEBRA").text("TEXT", "right");
  f.node(single).text("TEXT", "alone");
  f.trees = {fixture::tree(root, {fixture::tree(left), fixture::tree(right)}), fixture::tree(single)};
  f.keys = {{"key-one", single}};
  return f;
}

fixture::KeyTableSpec sample_keys(const AppBuilder& app) {
  fixture::KeyTableSpec keys(app.dictionary, kStepAnalyse);
  keys.add("alpha").text("TEXT", "first").enumerated("CAT", "CAT", "VERB");
  keys.add("beta").integer("COUNT", "COUNT", 12);
  return keys;
}

fixture::ExternalRecord sample_record(int16_t tag, const std::string& word) {
  fixture::ExternalRecord r;
  r.tag = tag;
  r.sets.assign(kStandardAttributes, fixture::Set{});
  r.strings.assign(kStandardAttributes, Bytes());
  r.sets[0][0] = 0x5;
  r.sets[2][0] = 42;
  r.strings[kTextAttribute] = word;
  return r;
}

// The record input file and the text input file of a record case.
struct ExternalInputs {
  Bytes records, text;
};
std::vector<ExternalInputs> sample_external_inputs() {
  const auto r = [](const std::string& w) { return sample_record(kStepOutput, w); };
  return {
      {fixture::input_record_file({r("one"), r("two"), r("three")}, true),
       fixture::text_file({"first line", "second line", "third"}, "\n", 1)},
      {fixture::input_record_file({r("only")}, false), fixture::text_file({"no end"}, "\n", 1, false)},
      {fixture::input_record_file({sample_record(kStepAnalyse, "other step"), r("x")}, true),
       fixture::text_file({"", "", ""}, "\n", 1)},
      {Bytes(), Bytes()},
  };
}

// The files the full application's scripts read, all in `dir`.
void write_fixed_files(const std::string& dir) {
  const AppBuilder app = full_application(dir);
  write_file(dir + "/input.txt", "some input text, with words.\n");
  write_file(dir + "/in.forest", fixture::forest_dump_text(sample_forest(app)));
  write_file(dir + "/keys.txt", fixture::key_dump_text(sample_keys(app)));
  write_file(dir + "/keys.bin", fixture::key_dump_binary(sample_keys(app)));
  const ExternalInputs inputs = sample_external_inputs().front();
  write_file(dir + "/records.in", inputs.records);
  write_file(dir + "/text.in", inputs.text);
  write_file(dir + "/records-in.dat", inputs.records);
  write_file(dir + "/text-in.txt", inputs.text);
}

// ---- Scripts of the full application --------------------------------------------

Script& generate(Script& s, bool every_node, bool listing, bool trace) {
  return s.command(18).f("%D%B.gen").command(16).c("FILES").c("GDICT").c("OUTPUT").l(1).b(every_node)
      .b(listing).b(trace);
}

std::string forest_script(const std::string& dir) {
  Script s;
  s.command(13).f(dir + "/in.forest");
  s.command(15).f(dir + "/saved.forest").c("TREES");
  s.command(20).c("").f("keys-out.txt").command(20).c("BINARY").f("keys-out.bin");
  s.command(21).c("REPLACE").f("keys.txt").command(21).c("ADD").f("keys.bin");
  generate(s, false, false, false);
  return s.end().text();
}

// With listing, the analysis lists its steps, traces its rules and pieces
// when `trace` is set too, and prints the forest after it.
std::string analysis_script(const std::string& dir, bool listing, bool trace) {
  Script s;
  s.command(12).c("AR").c("TD").c("").c("ANALYSE").b(listing).b(trace).b(listing).b(false);
  s.command(15).f(dir + "/analysed.forest").c("ANALYSE");
  s.command(20).c("").f("analysed-keys.txt");
  generate(s, listing, listing, listing);
  return s.end().text();
}

std::string records_script(const std::string& dir, bool every_node) {
  Script s;
  s.command(127).f("records.in").command(129).f(dir + "/text.in");
  s.command(19).f("records.out").command(128).c("REPLACE").f(dir + "/text.out");
  s.command(13).f(dir + "/in.forest");
  generate(s, every_node, false, false);
  // A second generation reads on from where the first stopped, after the
  // output files were closed and opened again.
  s.command(19).f("records-2.out").command(128).c("ADD").f(dir + "/text.out");
  generate(s, false, true, true);
  return s.end().text();
}

std::vector<std::string> full_scripts(const std::string& dir) {
  return {forest_script(dir), analysis_script(dir, false, false), analysis_script(dir, true, true),
          records_script(dir, false), records_script(dir, true)};
}



// ---- app_file: the whole application file --------------------------------------

void prepare_app_file(const std::string& dir) { write_fixed_files(dir); }

int run_app_file(const std::string& dir, const uint8_t* data, size_t size) {
  write_file(dir + "/case.kvx", data, size);
  return run_in_process(dir, dir + "/case.kvx", dir + "/input.txt");
}

std::vector<std::string> app_file_seeds(const std::string& dir) {
  std::vector<std::string> seeds;
  for (const std::string& script : full_scripts(dir)) {
    AppBuilder app = full_application(dir);
    app.scripts = {script};
    seeds.push_back(app.build());
  }
  // Every script as an entry as well, the first as default.
  AppBuilder app = full_application(dir);
  app.scripts = full_scripts(dir);
  for (size_t i = 0; i < app.scripts.size(); ++i) app.script_entries.push_back(static_cast<int>(i));
  seeds.push_back(app.build());
  // The analysis with a text dictionary of chained word pieces, split off
  // the end and off the start: the input text splits in many ways.
  for (bool at_start : {false, true}) {
    AppBuilder words = full_application(dir);
    fixture::add_word_piece_dictionary(&words, at_start, true);
    words.scripts = {analysis_script(dir, !at_start, !at_start)};
    seeds.push_back(words.build());
  }
  return seeds;
}

// ---- script: the command script text ------------------------------------------------

// The full application with an empty script at its end: a case is this
// prefix followed by the script's bytes.
std::string& script_prefix() {
  static std::string prefix;
  return prefix;
}

void prepare_script(const std::string& dir) {
  write_fixed_files(dir);
  AppBuilder app = full_application(dir);
  app.scripts = {""};
  fixture::Layout layout;
  script_prefix() = app.build(&layout);
  if (layout.scripts.size() != 1 || layout.scripts[0] != static_cast<int64_t>(script_prefix().size()))
    __builtin_trap();  // the script would not be the file's last part
}

int run_script(const std::string& dir, const uint8_t* data, size_t size) {
  std::string file = script_prefix();
  file.append(reinterpret_cast<const char*>(data), size);
  write_file(dir + "/case.kvx", file);
  return run_in_process(dir, dir + "/case.kvx", dir + "/input.txt");
}

std::vector<std::string> script_seeds(const std::string& dir) {
  std::vector<std::string> seeds = full_scripts(dir);
  // A script that writes over the fixed files the others read: the forest
  // of an analysis saved over the one the first script loads, the output
  // text over the input text. It comes right after that script, so that
  // repeat_check runs it between two runs of that one.
  Script spoiling;
  spoiling.command(12).c("AR").c("TD").c("").c("ANALYSE").b(false).b(false).b(false).b(false);
  spoiling.command(15).f(dir + "/in.forest").c("ANALYSE");
  spoiling.command(18).f(dir + "/input.txt").command(16).c("FILES").c("GDICT").c("OUTPUT").l(1);
  spoiling.b(true).b(false).b(false);
  seeds.insert(seeds.begin() + 1, spoiling.end().text());
  Script mixed;
  mixed.command(128).c("ADD").f(dir + "/t.out").command(12).c("AR").c("TD").c("").c("ANALYSE");
  mixed.b(true).b(false).b(true).b(true).command(18).f("%D%N.x");
  mixed.command(14).c("GRAMMAR").c("").c("TREES").c("START").c("").c("").l(1).b(false).c("").c("");
  mixed.b(false).c("").c("").b(false).b(false).c("").c("").c("").b(false).b(false);
  mixed.command(13).numbered(3).command(20).c("").f("k.txt");
  seeds.push_back(mixed.end().text());
  return seeds;
}

// ---- forest_dump: a forest dump loaded, relaid, saved and its keys saved -------------

constexpr int kKindsStep = 1, kReorderedStep = 2;

void prepare_forest_dump(const std::string& dir) {
  AppBuilder app = fixture::every_kind_application(dir);
  Script s;
  s.command(13).f(dir + "/case.forest");
  s.command(15).f(dir + "/saved.forest").c("REORDERED");
  s.command(20).c("").f("keys-out.txt").command(20).c("BINARY").f("keys-out.bin");
  s.command(15).f(dir + "/saved-2.forest").c("KINDS");
  app.scripts = {s.end().text()};
  write_file(dir + "/app.kvx", app.build());
  write_file(dir + "/input.txt", "x\n");
}

int run_forest_dump(const std::string& dir, const uint8_t* data, size_t size) {
  write_file(dir + "/case.forest", data, size);
  return run_in_process(dir, dir + "/app.kvx", dir + "/input.txt");
}

std::vector<std::string> forest_dump_seeds(const std::string&) {
  const fixture::DictionarySpec dictionary = fixture::every_kind_dictionary();
  std::vector<std::string> seeds;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    fixture::RandomForestOptions o;
    o.max_trees = 1 + static_cast<int>(seed % 4);
    o.share_nodes = seed % 3 == 0;
    o.max_depth = 2 + static_cast<int>(seed % 3);
    const int step = seed % 5 == 0 ? kReorderedStep : kKindsStep;
    seeds.push_back(fixture::forest_dump_text(fixture::random_forest(dictionary, step, seed, o)));
  }
  return seeds;
}

// ---- key_dump: a key-table dump loaded in either mode -------------------------------

// The first byte of a case selects the load mode (bit 0: ADD, else
// REPLACE); the rest is the dump, in text or binary form.
void prepare_key_dump(const std::string& dir) {
  AppBuilder app = fixture::every_kind_application(dir);
  const fixture::DictionarySpec dictionary = fixture::every_kind_dictionary();
  fixture::RandomForestOptions o;
  o.max_keys = 3;
  write_file(dir + "/base.forest",
             fixture::forest_dump_text(fixture::random_forest(dictionary, kKindsStep, 7, o)));
  for (const char* mode : {"REPLACE", "ADD"}) {
    Script s;
    s.command(13).f(dir + "/base.forest");
    s.command(21).c(mode).f("case.keys");
    s.command(20).c("").f("keys-out.txt").command(20).c("BINARY").f("keys-out.bin");
    s.command(15).f(dir + "/saved.forest").c("REORDERED");
    app.scripts.push_back(s.end().text());
  }
  app.script_entries = {0, 1};
  write_file(dir + "/app.kvx", app.build());
  write_file(dir + "/input.txt", "x\n");
}

int run_key_dump(const std::string& dir, const uint8_t* data, size_t size) {
  const int entry = size > 0 && (data[0] & 1) != 0 ? 2 : 1;
  const size_t skip = size > 0 ? 1 : 0;
  write_file(dir + "/case.keys", data + skip, size - skip);
  return run_in_process(dir, dir + "/app.kvx", dir + "/input.txt", entry);
}

std::vector<std::string> key_dump_seeds(const std::string&) {
  const fixture::DictionarySpec dictionary = fixture::every_kind_dictionary();
  std::vector<std::string> seeds;
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    const fixture::KeyTableSpec table = fixture::random_key_table(dictionary, kKindsStep, seed);
    for (char mode : {'\0', '\1'}) {
      seeds.push_back(std::string(1, mode) + fixture::key_dump_text(table));
      seeds.push_back(std::string(1, mode) + fixture::key_dump_binary(table));
    }
  }
  return seeds;
}

// ---- analysis_input: the input text of an analysis ------------------------------------

// Three applications that differ in TD: word pieces of several lengths
// split off the end of a segment, the same split off its start, and the
// one-byte pieces of the engine units. The word pieces split a whole
// segment, and a trace of every piece lists the text left before it: the
// listing script of those two lists without the trace, so that a long
// text does not make a run of a listing quadratic in its length.
const char* const kAnalysisApps[] = {"app.kvx", "app-at-start.kvx", "app-one-byte.kvx"};

void prepare_analysis_input(const std::string& dir) {
  write_fixed_files(dir);
  for (int a = 0; a < 3; ++a) {
    AppBuilder app = full_application(dir);
    if (a < 2) fixture::add_word_piece_dictionary(&app, a == 1);
    app.scripts = {analysis_script(dir, false, false), analysis_script(dir, true, a == 2)};
    app.script_entries = {0, 1};
    write_file(dir + "/" + kAnalysisApps[a], app.build());
  }
}

// The first byte selects the script (bit 0: with listing) and
// the application (bits 1-2: 0 word pieces off the end, 1 word pieces off
// the start, else one-byte pieces); the rest is the input text.
int run_analysis_input(const std::string& dir, const uint8_t* data, size_t size) {
  const int entry = size > 0 && (data[0] & 1) != 0 ? 2 : 1;
  const int app = size > 0 ? ((data[0] >> 1) & 3) : 0;
  const size_t skip = size > 0 ? 1 : 0;
  write_file(dir + "/case.txt", data + skip, size - skip);
  return run_in_process(dir, dir + "/" + kAnalysisApps[app < 2 ? app : 2], dir + "/case.txt", entry);
}

std::vector<std::string> analysis_input_seeds(const std::string&) {
  const std::string texts[] = {
      "some input text, with words.\n",
      "abc",
      "a|c b|d <<kept together>> end.\n",
      "",
      std::string(3000, 'a') + " " + std::string(2000, 'b') + "\n",
      "words. more words, and\nlines\n\nwith gaps   and marks <x> |y|\n",
      "unknown \x01\x02\xff bytes\n",
      "some texts in lines, or marks and gaps; together we get her word\n",
      "inputtextwordsmoreandlines abcab bcaaaaa\n",
  };
  std::vector<std::string> seeds;
  for (const std::string& t : texts) {
    // The word pieces split a long text into as many pieces, each stored
    // with the text left: a shorter one keeps those runs fast.
    const bool long_text = t.size() > 2000;
    for (char selector : {0, 1, 2, 3, 4, 5}) {
      const bool word_pieces = selector < 4;
      seeds.push_back(std::string(1, selector) + (long_text && word_pieces ? t.substr(t.size() - 1200) : t));
    }
  }
  return seeds;
}

// ---- record_files: external record and text files read by rule code -------------------

void prepare_record_files(const std::string& dir) {
  write_fixed_files(dir);
  AppBuilder app = full_application(dir);
  app.scripts = {records_script(dir, false)};
  write_file(dir + "/app.kvx", app.build());
}

// A case is a 16-bit little-endian length n, then n bytes of the record
// input file, then the text input file.
int run_record_files(const std::string& dir, const uint8_t* data, size_t size) {
  size_t n = size >= 2 ? static_cast<size_t>(data[0] | (data[1] << 8)) : 0;
  const size_t head = size >= 2 ? 2 : size;
  n = std::min(n, size - head);
  write_file(dir + "/records.in", data + head, n);
  write_file(dir + "/text.in", data + head + n, size - head - n);
  return run_in_process(dir, dir + "/app.kvx", dir + "/input.txt");
}

std::vector<std::string> record_files_seeds(const std::string&) {
  std::vector<std::string> seeds;
  for (const ExternalInputs& in : sample_external_inputs()) {
    const size_t n = in.records.size();
    std::string c;
    c += static_cast<char>(n & 0xff);
    c += static_cast<char>((n >> 8) & 0xff);
    seeds.push_back(c + in.records + in.text);
  }
  return seeds;
}

// ---- tree_grammar: the tree-grammar area of the application --------------------------

// A case is the whole tree-grammar area; the rest of the application is the
// full one. Its script loads a forest, runs two steps of grammar WRAP from
// entry "wrap" (the second compacts the forest through tmp/), saves the
// forest and generates.
// The full application with the script, made once: a case only puts its
// bytes in as the tree-grammar area.
AppBuilder& tree_grammar_application() {
  static AppBuilder app;
  return app;
}

void prepare_tree_grammar(const std::string& dir) {
  write_fixed_files(dir);
  AppBuilder app = full_application(dir);
  Script s;
  s.command(13).f(dir + "/in.forest");
  fixture::wrap_step(s, true);
  fixture::wrap_step(s, false);
  s.command(15).f(dir + "/saved.forest").c("TREES");
  generate(s, true, false, false);
  app.scripts = {s.end().text()};
  tree_grammar_application() = app;
}

int run_tree_grammar(const std::string& dir, const uint8_t* data, size_t size) {
  AppBuilder& app = tree_grammar_application();
  app.unit_areas[fixture::kTreeGrammarField] = Bytes(reinterpret_cast<const char*>(data), size);
  write_file(dir + "/case.kvx", app.build());
  return run_in_process(dir, dir + "/case.kvx", dir + "/input.txt");
}

std::vector<std::string> tree_grammar_seeds(const std::string& dir) {
  AppBuilder app = full_application(dir);
  fixture::add_wrap_grammar(&app);
  return {app.unit_areas[fixture::kTreeGrammarField]};
}

// ---- graft_dump: the forest dump a tree-grammar step grafts a tree of -------------

// The application's tree grammar GRAFT wraps every last child x as W(G x),
// G tree 1 of the dump that x's TEXT names, read as a dump of the forest's
// current step: the step the forest was loaded in, ANALYSE. The forest
// loaded has such a node in both trees, so each step grafts the case file
// more than once; the second step lists and prints the forest it made.
AppBuilder graft_application(const std::string& dir) {
  AppBuilder app = full_application(dir);
  fixture::add_graft_grammar(&app);
  return app;
}

void prepare_graft_dump(const std::string& dir) {
  write_fixed_files(dir);
  AppBuilder app = graft_application(dir);
  const std::string graft = dir + "/case.forest";
  fixture::ForestSpec f(app.dictionary, kStepAnalyse);
  const auto root = f.add_node(), plain = f.add_node(), named = f.add_node(), single = f.add_node();
  f.node(root).text("TEXT", "root").enumerated("CAT", "CAT", "NOUN");
  f.node(plain).text("TEXT", "plain");
  f.node(named).text("TEXT", graft).integer("COUNT", "COUNT", 3);
  f.node(single).text("TEXT", graft);
  f.trees = {fixture::tree(root, {fixture::tree(plain), fixture::tree(named)}), fixture::tree(single)};
  write_file(dir + "/graft-in.forest", fixture::forest_dump_text(f, fixture::DumpFormat::of(app)));
  Script s;
  s.command(13).f(dir + "/graft-in.forest");
  fixture::graft_step(s, false);
  fixture::graft_step(s, true);
  s.command(15).f(dir + "/saved.forest").c("TREES");
  s.command(20).c("").f("keys-out.txt");
  generate(s, true, false, false);
  app.scripts = {s.end().text()};
  write_file(dir + "/app.kvx", app.build());
}

int run_graft_dump(const std::string& dir, const uint8_t* data, size_t size) {
  write_file(dir + "/case.forest", data, size);
  return run_in_process(dir, dir + "/app.kvx", dir + "/input.txt");
}

// Valid one-tree dumps of step TREES in several shapes (a single node,
// wide, deep, references within the tree and to nodes only the node section
// holds, keys), a dump of two trees, one of another step, and cut ones.
std::vector<std::string> graft_dump_seeds(const std::string& dir) {
  const AppBuilder app = graft_application(dir);
  const fixture::DumpFormat format = fixture::DumpFormat::of(app);
  std::vector<std::string> seeds;
  {
    fixture::ForestSpec f(app.dictionary, kStepAnalyse);
    const auto g = f.add_node();
    f.node(g).text("TEXT", "grafted");
    f.trees = {fixture::tree(g)};
    seeds.push_back(fixture::forest_dump_text(f, format));
  }
  {
    fixture::ForestSpec f(app.dictionary, kStepAnalyse);
    const auto g = f.add_node(), h = f.add_node(), i = f.add_node(), k = f.add_node();
    f.node(g).text("TEXT", "g").ref("REF", "REF", h).flags("FLAGS", "FLAGS", {"F-A", "F-C"});
    f.node(h).text("TEXT", "h").ref("REF", "REF", k).sorted("WORD", "WORD", "ZEBRA");
    f.node(i).integer("COUNT", "COUNT", -7).enumerated("CAT", "CAT", "VERB");
    f.node(k).text("TEXT", "only in the node section");
    f.trees = {fixture::tree(g, {fixture::tree(h), fixture::tree(i)}), fixture::tree(k)};
    f.keys = {{"graft-key", i}};
    seeds.push_back(fixture::forest_dump_text(f, format));
  }
  for (uint32_t seed = 1; seed <= 8; ++seed) {
    fixture::RandomForestOptions o;
    o.max_trees = seed % 4 == 0 ? 2 : 1;
    o.max_depth = 1 + static_cast<int>(seed % 4);
    o.max_children = 1 + static_cast<int>(seed % 3) * 2;
    o.share_nodes = seed % 3 == 0;
    seeds.push_back(fixture::forest_dump_text(fixture::random_forest(app.dictionary, kStepAnalyse, seed, o), format));
  }
  {
    fixture::RandomForestOptions o;
    o.max_trees = 1;
    seeds.push_back(fixture::forest_dump_text(fixture::random_forest(app.dictionary, kStepTrees, 3, o), format));
  }
  {
    // Odd ones: tree 1 empty; a node standing twice in the tree; a dump
    // number below 1 and one above the file's size.
    fixture::ForestSpec f(app.dictionary, kStepAnalyse);
    const auto g = f.add_node(), h = f.add_node();
    f.node(g).text("TEXT", "g");
    f.node(h).text("TEXT", "h").ref("REF", "REF", g);
    f.trees = {fixture::tree(fixture::kNoNode), fixture::tree(g, {fixture::tree(h)})};
    seeds.push_back(fixture::forest_dump_text(f, format));
    f.trees = {fixture::tree(g, {fixture::tree(h), fixture::tree(h, {fixture::tree(g)})})};
    const std::string twice = fixture::forest_dump_text(f, format);
    seeds.push_back(twice);
    for (const char* number : {" -7 ", " 99999999 "}) {
      std::string odd = twice;
      const size_t at = odd.find(" 2 ");
      if (at != std::string::npos) odd.replace(at, 3, number);
      seeds.push_back(odd);
    }
  }
  const size_t whole = seeds.size();
  for (size_t i = 1; i < whole; i += 3) {
    const std::string& t = seeds[i];
    seeds.push_back(t.substr(0, t.size() / 3));
    seeds.push_back(t.substr(0, t.size() - 2));
  }
  return seeds;
}

}  // namespace

const std::vector<Surface>& surfaces() {
  static const std::vector<Surface> all = {
      {"app_file", prepare_app_file, run_app_file, app_file_seeds},
      {"script", prepare_script, run_script, script_seeds},
      {"forest_dump", prepare_forest_dump, run_forest_dump, forest_dump_seeds},
      {"key_dump", prepare_key_dump, run_key_dump, key_dump_seeds},
      {"analysis_input", prepare_analysis_input, run_analysis_input, analysis_input_seeds},
      {"record_files", prepare_record_files, run_record_files, record_files_seeds},
      {"tree_grammar", prepare_tree_grammar, run_tree_grammar, tree_grammar_seeds},
      {"graft_dump", prepare_graft_dump, run_graft_dump, graft_dump_seeds},
  };
  return all;
}

const Surface* find_surface(const std::string& name) {
  for (const Surface& s : surfaces()) {
    if (name == s.name) return &s;
  }
  __builtin_trap();  // a target names a surface that does not exist
}

}  // namespace korv_fuzz

// Saving the forest. Keyword 15 into the step the forest is in compacts the
// forest where it lies (compact_forest_in_step) and dumps it with the
// compaction's numbering (dump_compacted_forest_text): both must give what
// the copying relayout and the ordinary dump give, the same dump bytes and
// the same forest for every later command. The writer's per-dump look-ups
// must write what looking everything up as it goes writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "forest/dump_fixture.h"
#include "forest/dump_scanner.h"
#include "forest/field_walk.h"
#include "forest/forest_dump.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/relayout.h"
#include "forest/tree_store.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/forest_builder.h"

namespace korv {
namespace {

constexpr int32_t kNodeBase = 2 * kNodeRecordsPerPage;
constexpr int32_t kSetBase = 2 * kTreeSetsPerPage;
constexpr int32_t kChunkBase = 2 * kStringChunksPerPage;

// A small deterministic generator, so both paths build the same forest.
struct Dice {
  uint32_t state;
  uint32_t next(uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return n == 0 ? 0 : (state >> 8) % n;
  }
};

// What a tree-grammar step may have left since the forest was loaded.
struct Edits {
  int versions = 0;          // new versions of tree nodes, some put in the trees
  bool drop_last_tree = false;  // the last tree's nodes are kept only by references
  bool new_nodes = false;    // nodes made afresh, reached by a reference and a key
  bool old_references = false;  // reference words and keys naming older versions
  bool long_texts = false;   // texts of 16 and 32 bytes (one chunk more when compacted)
  bool unaligned = false;    // a list cell first, so later nodes lie off the node boundaries
  bool shared_set = false;   // two kept values share one set
};

struct Case {
  const char* what;
  uint32_t seed;
  int16_t step;
  fixture::RandomForestOptions options;
  Edits edits;
  bool in_place;  // the compaction needs no copy
};

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::AppBuilder app = fixture::every_kind_application(app_.dir());
    app.keywords[59] = "\\v";
    builder_ = app;
    format_ = fixture::DumpFormat::of(app);
    ASSERT_TRUE(app_.load(app));
  }
  void TearDown() override {
    reset_store();
    reset_dump_writer();
  }

  void reset_store() { dump_test::start_empty_forest(kNodeBase, kSetBase, kChunkBase); }

  static int16_t capacity(int16_t step, int a) {
    const StepDescriptor* s = dictionary.step_table.at(step);
    return dictionary.step_attribute_slots.at(int64_t{s->first_slot} + a)->reference_capacity;
  }
  static int16_t text_attribute(int16_t step) {
    for (int16_t a = 0; a < run.step.attribute_count; ++a) {
      const StepDescriptor* s = dictionary.step_table.at(step);
      const StepAttributeSlot* slot = dictionary.step_attribute_slots.at(int64_t{s->first_slot} + a);
      const AttributeDef* A = dictionary.attribute_defs.at(static_cast<int16_t>(slot->definition));
      const AttributeDescriptor* d = dictionary.attribute_descriptors.at(A->first_descriptor);
      if (d != nullptr && d->kind == AK_TEXT) return a;
    }
    return -1;
  }
  static void put_tree_entry(int16_t i, int32_t pos, int32_t value) {
    select_sequence(i, run.forest.sequence_table[i].first + pos);
    tree_state.value_register = value;
    write_sequence_value();
  }

  // Loads the case's random forest and applies its edits as a tree-grammar
  // step makes them: in a new generation, through the store's own writers.
  void build(const Case& c) {
    reset_store();
    fixture::ForestSpec forest = fixture::random_forest(builder_.dictionary, c.step, c.seed, c.options);
    for (fixture::KeyEntrySpec& k : forest.keys) {
      if (!k.key.empty() && k.key[0] == ')') k.key[0] = '_';
    }
    const std::string path = app_.write("in.dump", fixture::forest_dump_text(forest, format_));
    testing::internal::CaptureStderr();
    load_forest_text(&run.current_step, path.c_str(), app_.counts());
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(run.current_step, c.step) << err;
    apply(c.edits, c.seed, c.step);
  }

  void apply(const Edits& e, uint32_t seed, int16_t step) {
    Dice dice{seed * 7919u + 17u};
    const int32_t* tops = run.forest.base_tops;
    set_tree_store_marks(tops[0] > node_state.node_top ? tops[0] : node_state.node_top, tops[1], tops[2],
                         tops[3]);
    const int32_t w = run.step.attribute_count;
    int32_t list_head = 0;
    if (e.unaligned) push_list_record(&list_head, 7);
    std::vector<int32_t> entries = dump_test::tree_entries(0);
    std::vector<int32_t> nodes;
    for (size_t p = 0; p < entries.size(); ++p) {
      if (entries[p] > 0) nodes.push_back(static_cast<int32_t>(p));
    }
    const int16_t text = text_attribute(step);
    int32_t last_old = 0;
    for (int v = 0; v < e.versions && !nodes.empty(); ++v) {
      const int32_t pos = nodes[dice.next(static_cast<uint32_t>(nodes.size()))];
      int32_t old = newest_node_version(entries[static_cast<size_t>(pos)]);
      int32_t made = 0;
      make_node(&made, 0, &old);
      ASSERT_GT(made, 0);
      last_old = entries[static_cast<size_t>(pos)];
      // A new value in one attribute, copy on write; a text, now and then.
      const int16_t a = static_cast<int16_t>(dice.next(static_cast<uint32_t>(w)));
      if (capacity(step, a) == 0 && a != text) {
        ValueSet copy = *get_node_attr_set(newest_node_version(entries[0]), a);
        *get_node_attr_set_for_write(made, a) = copy;
      }
      if (text >= 0 && dice.next(2) == 0) {
        const std::string t = e.long_texts ? std::string(16 * (1 + dice.next(2)), 'x') : "v" + std::to_string(v);
        write_node_attr_text(made, text, static_cast<int>(t.size()), t.data());
      }
      if (dice.next(3) != 0) put_tree_entry(0, pos, made);  // else the tree keeps the older version
    }
    if (e.long_texts && text >= 0) {
      for (size_t i = 0; i < nodes.size() && i < 4; ++i) {
        const std::string t(16 * (i + 1), static_cast<char>('a' + i));
        write_node_attr_text(newest_node_version(entries[static_cast<size_t>(nodes[i])]), text,
                             static_cast<int>(t.size()), t.data());
      }
    }
    int16_t ref = -1;
    for (int16_t a = 0; a < w && ref < 0; ++a) {
      if (capacity(step, a) > 0) ref = a;
    }
    const int32_t holder = nodes.empty() ? 0 : newest_node_version(entries[static_cast<size_t>(nodes[0])]);
    if (e.new_nodes && holder > 0 && ref >= 0) {
      int32_t none = 0, fresh = 0;
      make_node(&fresh, 0, &none);
      if (text >= 0) write_node_attr_text(fresh, text, 5, "fresh");
      get_node_attr_set_for_write(holder, ref)->words[0] = static_cast<uint32_t>(fresh);
      int32_t none2 = 0, keyed = 0;
      make_node(&keyed, 0, &none2);
      const char* stored = nullptr;
      KeyEntry* entry = intern_key("new-key", 7, &stored);
      ASSERT_NE(entry, nullptr);
      entry->node = keyed;
    }
    if (e.old_references && holder > 0 && ref >= 0 && last_old > 0) {
      get_node_attr_set_for_write(holder, ref)->words[0] = static_cast<uint32_t>(last_old);
      const char* stored = nullptr;
      KeyEntry* entry = intern_key("old-key", 7, &stored);
      ASSERT_NE(entry, nullptr);
      entry->node = last_old;
    }
    if (e.shared_set && nodes.size() >= 2) {
      const int32_t a = newest_node_version(entries[static_cast<size_t>(nodes[0])]);
      const int32_t b = newest_node_version(entries[static_cast<size_t>(nodes[1])]);
      for (int16_t x = 0; x < w; ++x) {
        if (capacity(step, x) > 0 || x == text) continue;
        get_node_attr_set_for_write(a, x)->words[0] |= 1;
        get_attribute_cell(b + 1 + x)->set_ref = get_attribute_cell(a + 1 + x)->set_ref;
        break;
      }
    }
    if (e.drop_last_tree && run.forest.sequence_count > 1) run.forest.sequence_count -= 1;
    get_tree_store_tops(&run.forest.base_tops[0], &run.forest.base_tops[1], &run.forest.base_tops[2],
                        &run.forest.base_tops[3]);
  }

  std::string dump_file(const std::function<int32_t(const char*)>& write) {
    const std::string path = app_.scratch("out.dump");
    EXPECT_EQ(write(path.c_str()), 1);
    return app_.read("out.dump");
  }

  // Everything of the forest a later command can see: the tops, the trees,
  // every kept node's record and values (set bits and text bytes, not where
  // they lie), the keys' nodes.
  static std::string forest_state(int16_t step) {
    std::ostringstream o;
    for (int32_t t : run.forest.base_tops) o << t << ' ';
    o << node_state.node_top << ' ' << node_state.scratch_row_end << " trees " << run.forest.sequence_count;
    for (int16_t i = 0; i < kMaxTrees; ++i) {
      o << "\n[" << run.forest.sequence_table[i].first << ',' << run.forest.sequence_table[i].last << ']';
      if (i < run.forest.sequence_count) {
        for (int32_t v : dump_test::tree_entries(i)) o << ' ' << v;
      }
    }
    const int32_t w = dictionary.step_table.at(step)->attribute_count;
    for (int32_t n = kNodeBase; n + w < run.forest.base_tops[0]; n += w + 1) {
      const NodeRecord r = *get_node_record(n);
      o << "\nnode " << n << ": " << r.number << ' ' << r.condition_row << ' ' << r.next_version;
      for (int32_t a = 0; a < w; ++a) {
        const AttributeCell cell = *get_attribute_cell(n + 1 + a);
        o << " |";
        if (cell.set_ref > 0) {
          const ValueSet s = *get_tree_set(cell.set_ref);
          for (uint32_t x : s.words) o << ' ' << x;
        }
        if (cell.length > 0) {
          std::string text(static_cast<size_t>(cell.length), '\0');
          read_tree_chunks(cell.chunk_ref, cell.length, text.data());
          o << " '" << text << "'";
        }
      }
    }
    o << "\nsets below " << run.forest.base_tops[1] << ", chunks below " << run.forest.base_tops[2];
    for (int32_t e = 0; e < key_table.key_count; ++e) o << "\nkey " << get_key_entry(e)->node;
    return o.str();
  }

  // Keyword 15 into the forest's step by one of the two paths, then what
  // later commands do: another generation of edits, a save into the same
  // step again by the same path, and a relayout into the other step, each
  // dumped.
  std::string save_and_go_on(const Case& c, bool compact, int64_t* pages_taken) {
    build(c);
    if (HasFatalFailure()) return "";
    std::ostringstream o;
    const int64_t held = tree_store.held;
    if (compact) {
      ForestNumbering numbering;
      o << "status " << compact_forest_in_step(c.step, &numbering) << '\n';
      *pages_taken = tree_store.held - held;
      select_step_values(c.step);
      o << dump_file([&](const char* p) { return dump_compacted_forest_text(c.step, p, numbering); });
    } else {
      o << "status " << relayout_forest(c.step, c.step, run.forest.sequence_count, 1) << '\n';
      *pages_taken = tree_store.held - held;
      select_step_values(c.step);
      o << dump_file([&](const char* p) { return dump_forest_text(c.step, p); });
    }
    o << forest_state(c.step);
    Edits later;
    later.versions = 3;
    later.old_references = true;
    apply(later, c.seed + 1000, c.step);
    // A later save into the same step, each path again.
    if (compact) {
      ForestNumbering numbering;
      o << "\nlater status " << compact_forest_in_step(c.step, &numbering) << '\n';
      o << dump_file([&](const char* p) { return dump_compacted_forest_text(c.step, p, numbering); });
    } else {
      o << "\nlater status " << relayout_forest(c.step, c.step, run.forest.sequence_count, 1) << '\n';
      o << dump_file([&](const char* p) { return dump_forest_text(c.step, p); });
    }
    o << forest_state(c.step);
    const int16_t other = c.step == 1 ? 2 : 1;
    o << "\nother status " << relayout_forest(c.step, other, run.forest.sequence_count, 1) << '\n';
    select_step_values(other);
    o << dump_file([&](const char* p) { return dump_forest_text(other, p); });
    o << forest_state(other);
    return o.str();
  }

  dump_test::LoadedApplication app_;
  fixture::AppBuilder builder_;
  fixture::DumpFormat format_;
};

TEST_F(CompactionTest, SavingIntoTheSameStepGivesWhatTheCopyingRelayoutGives) {
  const fixture::RandomForestOptions wide = dump_test::shared_forests(5, 6, 6);
  fixture::RandomForestOptions one_node;
  one_node.max_trees = 1;
  one_node.max_depth = 1;
  one_node.extra_nodes = 0;
  one_node.max_keys = 0;
  Edits grammar;
  grammar.versions = 6;
  grammar.drop_last_tree = true;
  grammar.new_nodes = true;
  grammar.old_references = true;
  Edits texts = grammar;
  texts.long_texts = true;
  Edits unaligned = grammar;
  unaligned.unaligned = true;
  Edits shared = grammar;
  shared.shared_set = true;
  const Case cases[] = {
      {"a loaded forest", 3, 1, {}, {}, true},
      {"a loaded forest of many trees", 4, 2, wide, {}, true},
      {"one node", 5, 1, one_node, {}, true},
      {"older versions, deleted and new nodes", 6, 1, wide, grammar, true},
      {"older versions in the other step", 7, 2, wide, grammar, true},
      {"older versions, one tree", 8, 1, {}, grammar, true},
      {"texts of whole chunks", 9, 1, wide, texts, true},
      {"texts of whole chunks in the other step", 10, 2, wide, texts, true},
      {"nodes off the node boundaries (copied)", 11, 1, wide, unaligned, false},
      {"a set two values share (copied)", 12, 1, wide, shared, false},
  };
  for (const Case& c : cases) {
    for (uint32_t round = 0; round < 4; ++round) {
      Case r = c;
      r.seed = c.seed * 100 + round;
      int64_t copied_pages = 0, compacted_pages = 0;
      const std::string copied = save_and_go_on(r, false, &copied_pages);
      ASSERT_FALSE(HasFatalFailure()) << c.what;
      const std::string compacted = save_and_go_on(r, true, &compacted_pages);
      ASSERT_FALSE(HasFatalFailure()) << c.what;
      EXPECT_EQ(compacted, copied) << c.what << " seed " << r.seed;
      EXPECT_NE(copied.find("status 0\nFOREST"), std::string::npos) << c.what;
      if (c.in_place) {
        // At most the pages of the numbering list: no copy of the forest,
        // where the copy takes more (a small copy may fit pages already taken).
        EXPECT_LE(compacted_pages, 2) << c.what << " seed " << r.seed;
        if (copied_pages > 2) {
          EXPECT_GT(copied_pages, compacted_pages) << c.what;
        }
      }
    }
  }
}

TEST_F(CompactionTest, AnEmptyForestAndABrokenOneGiveTheRelayoutsStatus) {
  reset_store();
  select_step_values(1);
  run.current_step = 1;
  ForestNumbering numbering;
  ASSERT_EQ(compact_forest_in_step(1, &numbering), RELAYOUT_OK);
  EXPECT_EQ(numbering.count, 0);
  const std::string empty = dump_file([&](const char* p) { return dump_compacted_forest_text(1, p, numbering); });
  EXPECT_EQ(empty, dump_file([&](const char* p) { return dump_forest_text(1, p); }));
  EXPECT_EQ(run.forest.base_tops[0], kNodeBase);

  // A tree entry beyond the records in use: the same status, nothing changed.
  Case c{"broken", 21, 1, {}, {}, true};
  build(c);
  ASSERT_FALSE(HasFatalFailure());
  put_tree_entry(0, 0, run.forest.base_tops[0] + 50);
  const std::string before = forest_state(1);
  EXPECT_EQ(compact_forest_in_step(1, &numbering), RELAYOUT_BAD_FOREST);
  EXPECT_EQ(numbering.count, 0);
  EXPECT_EQ(forest_state(1), before);
  EXPECT_EQ(relayout_forest(1, 1, run.forest.sequence_count, 1), RELAYOUT_BAD_FOREST);
  EXPECT_EQ(compact_forest_in_step(0, &numbering), RELAYOUT_BAD_STEP);
}

// Values of every kind, also ones no dump of a valid forest holds (values
// above their counts, bits outside every range, nested fields half set),
// written with the per-dump look-ups and without them.
TEST_F(CompactionTest, TheWritersLookUpsWriteWhatLookingUpAsItGoesWrites) {
  const fixture::RandomForestOptions wide = dump_test::shared_forests(5, 6, fixture::RandomForestOptions{}.max_keys);
  const fixture::RandomForestOptions large = dump_test::shared_forests(7, 40, wide.max_keys);
  int unnamed = 0;
  size_t largest = 0;
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    for (int16_t step : {1, 2}) {
      const fixture::RandomForestOptions& options = seed % 8 == 0   ? large
                                                    : seed % 2 == 0 ? wide
                                                                    : fixture::RandomForestOptions{};
      Case c{"writer", seed, step, options, {}, true};
      build(c);
      ASSERT_FALSE(HasFatalFailure());
      Dice dice{seed};
      const int32_t w = run.step.attribute_count;
      const int32_t stride = w + 1;
      const int32_t nodes = (run.forest.base_tops[0] - kNodeBase) / stride;
      for (int32_t n = 0; n < nodes; ++n) {
        if (dice.next(3) != 0) continue;
        const int32_t node = kNodeBase + n * stride;
        const int16_t a = static_cast<int16_t>(dice.next(static_cast<uint32_t>(w)));
        if (capacity(step, a) > 0) continue;  // references stay within the forest
        ValueSet* set = get_node_attr_set_for_write(node, a);
        for (uint32_t& word : set->words) word = dice.next(4) == 0 ? dice.next(0xFFFFFFFFu) : dice.next(64);
      }
      // The same values in many nodes, met at every column: the writer
      // writes them again from what it kept.
      for (int32_t n = 1; n < nodes; ++n) {
        for (int16_t a = 0; a < w; ++a) {
          if (capacity(step, a) > 0 || dice.next(2) == 0) continue;
          const ValueSet first = *get_node_attr_set(kNodeBase, a);
          if (!set_is_empty(first)) *get_node_attr_set_for_write(kNodeBase + n * stride, a) = first;
        }
      }
      dump_writer.use_plan = true;
      const std::string planned = dump_file([&](const char* p) { return dump_forest_text(step, p); });
      dump_writer.use_plan = false;
      const std::string looked_up = dump_file([&](const char* p) { return dump_forest_text(step, p); });
      // Without the output's tables: every keyword, character, number and
      // cell looked up as it is written, with the plan and without it.
      dump_writer.use_tables = false;
      const std::string untabled = dump_file([&](const char* p) { return dump_forest_text(step, p); });
      dump_writer.use_plan = true;
      const std::string planned_untabled = dump_file([&](const char* p) { return dump_forest_text(step, p); });
      dump_writer.use_tables = true;
      EXPECT_EQ(planned, looked_up) << "seed " << seed << " step " << step;
      EXPECT_EQ(planned, untabled) << "seed " << seed << " step " << step;
      EXPECT_EQ(planned, planned_untabled) << "seed " << seed << " step " << step;
      unnamed += planned.find('?') != std::string::npos ? 1 : 0;
      largest = planned.size() > largest ? planned.size() : largest;
    }
  }
  EXPECT_GT(unnamed, 0);  // values without a name were among them
  // Some dumps pass the output buffer's end, where the writer falls back
  // from its straight writes into the buffer.
  EXPECT_GT(largest, static_cast<size_t>(kDumpBufferBytes));
}

// A reference field whose range reaches past the field: bits in the
// range but outside the field make another variant after the reference,
// which the plan must write as the walk without it writes.
TEST_F(CompactionTest, BitsOfARangeOutsideItsFieldMakeAnotherVariant) {
  fixture::AppBuilder wide = builder_;
  int16_t ref_head = -1;
  for (size_t d = 0; d < wide.dictionary.descriptors.size(); ++d) {
    if (wide.dictionary.descriptors[d].name == "REF") ref_head = static_cast<int16_t>(d);
  }
  ASSERT_GE(ref_head, 0);
  for (fixture::ValueRangeSpec& r : wide.dictionary.value_ranges) {
    if (r.head == ref_head) r.high_bit = 40;
  }
  builder_ = wide;
  format_ = fixture::DumpFormat::of(wide);
  ASSERT_TRUE(app_.load(wide));
  build(Case{"wide", 11, 1, {}, {}, true});
  ASSERT_FALSE(HasFatalFailure());
  int16_t ref = -1;
  for (int16_t a = 0; a < run.step.attribute_count && ref < 0; ++a) {
    if (capacity(1, a) == 1) ref = a;
  }
  ASSERT_GE(ref, 0);
  const std::string plain = dump_file([&](const char* p) { return dump_forest_text(1, p); });
  // Bit 33 in every node's reference set, and bit 45, past the range.
  const int32_t stride = run.step.attribute_count + 1;
  for (int32_t n = kNodeBase; n < run.forest.base_tops[0]; n += stride) {
    get_node_attr_set_for_write(n, ref)->words[1] |= 1u << 1 | 1u << 13;
  }
  const std::string planned = dump_file([&](const char* p) { return dump_forest_text(1, p); });
  dump_writer.use_plan = false;
  const std::string looked_up = dump_file([&](const char* p) { return dump_forest_text(1, p); });
  dump_writer.use_plan = true;
  EXPECT_NE(planned, plain);
  EXPECT_EQ(planned, looked_up);
}

// The writer numbers each node's references when it comes to the node;
// the dump, its status and message, and the forest after it must be what
// numbering the whole forest first gives: forests whose nodes are reached
// by trees, by references only, by keys only and through older versions,
// and broken ones, where a node far into the dump names a record above the
// forest, which both must refuse with an empty file.
TEST_F(CompactionTest, NumberingAsTheDumpGoesGivesWhatNumberingFirstGives) {
  const fixture::RandomForestOptions large = dump_test::shared_forests(7, 40, 12);
  Edits reached;
  reached.versions = 6;
  reached.drop_last_tree = true;
  reached.new_nodes = true;
  reached.old_references = true;
  const struct {
    const char* what;
    uint32_t seed;
    fixture::RandomForestOptions options;
    Edits edits;
    bool broken;
  } cases[] = {
      {"small", 3, {}, {}, false},
      {"large", 8, large, {}, false},
      {"versions, references, keys", 16, large, reached, false},
      {"small, versions, references, keys", 5, {}, reached, false},
      {"broken reference far into the dump", 8, large, {}, true},
      {"broken reference, versions", 16, large, reached, true},
  };
  const std::string path = app_.scratch("out.dump");
  size_t largest = 0;
  for (const auto& c : cases) {
    for (int16_t step : {1, 2}) {
      const std::string what = std::string(c.what) + " step " + std::to_string(step);
      build(Case{c.what, c.seed, step, c.options, c.edits, true});
      ASSERT_FALSE(HasFatalFailure()) << what;
      if (c.broken) {
        int16_t ref = -1;
        for (int16_t a = 0; a < run.step.attribute_count && ref < 0; ++a) {
          if (capacity(step, a) > 0) ref = a;
        }
        ASSERT_GE(ref, 0) << what;
        const int16_t last_tree = static_cast<int16_t>(run.forest.sequence_count - 1);
        const std::vector<int32_t> entries = dump_test::tree_entries(last_tree);
        int32_t last = 0;
        for (int32_t v : entries) last = v > 0 ? v : last;
        ASSERT_GT(last, 0) << what;
        get_node_attr_set_for_write(newest_node_version(last), ref)->words[0] =
            static_cast<uint32_t>(run.forest.base_tops[0] + 50);
      }
      const std::string before = forest_state(step);
      std::string dumps[2], errors[2], after[2];
      int32_t statuses[2];
      for (int first = 0; first < 2; ++first) {
        dump_writer.number_first = first == 1;
        testing::internal::CaptureStderr();
        statuses[first] = dump_forest_text(step, path.c_str());
        errors[first] = testing::internal::GetCapturedStderr();
        dumps[first] = app_.read("out.dump");
        after[first] = forest_state(step);
      }
      dump_writer.number_first = false;
      EXPECT_EQ(statuses[0], c.broken ? 0 : 1) << what;
      EXPECT_EQ(statuses[0], statuses[1]) << what;
      EXPECT_EQ(errors[0], c.broken ? "[98]\n" : "") << what;
      EXPECT_EQ(errors[0], errors[1]) << what;
      EXPECT_EQ(dumps[0], dumps[1]) << what;
      if (c.broken) {
        EXPECT_EQ(dumps[0], "") << what;
      }
      EXPECT_EQ(after[0], before) << what;
      EXPECT_EQ(after[1], before) << what;
      largest = dumps[0].size() > largest ? dumps[0].size() : largest;
    }
  }
  // The dumps of the forests broken later are longer than the writer's
  // buffer, so the writer had sent bytes to the file when it refused them.
  EXPECT_GT(largest, static_cast<size_t>(kDumpBufferBytes));
}

}  // namespace
}  // namespace korv

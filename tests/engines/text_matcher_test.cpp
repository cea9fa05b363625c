// The text-dictionary matcher over text dictionaries written by the fixture
// and loaded from an application file: readings in each character mode,
// the order of the records and their windows, the decision walk, the
// searches that must narrow through cascade positions, empty pieces, and
// corrupted or cut dictionaries.
#include "engines/analysis/text_matcher.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/analysis/analysis_variables.h"
#include "engines/analysis/matcher_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "support/grammar_builder.h"
#include "units/dictionary_units.h"
#include "units/unit_fixture.h"

namespace {

using fixture::Bytes;
using fixture::Set;

constexpr int16_t kStep = 1;
constexpr uint64_t kStepStamp = 1001, kStepStamp2 = 2001;
constexpr int16_t kAttributes = 2;
constexpr int32_t kWordBase = 1;      // the word's cells 1 .. 2
constexpr int32_t kWindowAt = 200;    // the window of the state at entry
constexpr int32_t kDepth = 3;         // the record the engine prepared
constexpr int16_t kMaskEvery = 4;     // set constant 4 of the standard dictionary: every bit
constexpr int16_t kMaskLowByte = 1;   // set constant 1: bits 0 .. 7

struct Mode {
  const char* name;
  int16_t width;
  bool unicode;
};
const Mode kModes[] = {
    {"width 1", 1, false}, {"width 2", 2, false}, {"UTF-8", 1, true}, {"UTF-16", 2, true}};

Set word0(uint32_t v) {
  Set s{};
  s[0] = v;
  return s;
}

// One dictionary entry as the compiler sees it: its natural text.
struct EntrySpec {
  std::string text;
  int32_t extra_rows = 0;
  int32_t template_row = 0;
};

// Writes text-dictionary units the way the compiler lays them out: a
// leaf's entries in groups of one byte length, longest first, each group
// sorted by the stored bytes (reversed unless pieces are split at the
// start); an entry's chain is the longest entry of a later group whose
// text also matches wherever it does; its cascade position the first entry
// of the next group not below its text cut to that group's length.
struct TextDict {
  fixture::TextDictionaryUnitSpec u;
  Mode mode;
  bool at_start;

  TextDict(const Mode& m, bool start) : mode(m), at_start(start) {
    u.name = "WORDS";
    u.step = kStep;
    u.stamp = 5000;
    u.direction_word = start ? 1 : 0;
    u.nodes = {{}, {}};  // node 1, the root, set by root()
    u.set_entries = {{}};
    u.length_groups = {{}};
    u.text_entries = {{}};
    u.entry_texts = "#";
    u.entry_cells = {{}};
    u.entry_sets = {{}};
    u.entry_chunks = {{}};
  }

  Bytes stored(const std::string& text) const {
    Bytes b = fixture::encode_text(text, mode.width, mode.unicode);
    if (!at_start) std::reverse(b.begin(), b.end());
    return b;
  }

  // A leaf over the entries; returns its node number.
  int16_t leaf(const std::vector<EntrySpec>& entries, int32_t template_base = 0) {
    std::map<size_t, std::vector<std::pair<Bytes, EntrySpec>>, std::greater<>> groups;
    for (const EntrySpec& e : entries) groups[stored(e.text).size()].push_back({stored(e.text), e});
    struct Placed {
      Bytes text;
      int32_t group;
    };
    std::vector<Placed> placed;  // by entry number - first entry of the leaf
    const int32_t first_group = static_cast<int32_t>(u.length_groups.size());
    const int32_t first_entry = static_cast<int32_t>(u.text_entries.size());
    int32_t g = first_group;
    for (auto& [length, list] : groups) {
      std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first < b.first;  // std::string compares as unsigned bytes
      });
      u.length_groups.push_back({static_cast<int32_t>(list.size()),
                                 static_cast<int32_t>(u.text_entries.size()),
                                 static_cast<int16_t>(length)});
      for (const auto& [text, e] : list) {
        const auto offset = static_cast<int32_t>(u.entry_texts.size());
        u.entry_texts += text;
        u.text_entries.push_back({offset, e.extra_rows, e.template_row, 0, 0});
        placed.push_back({text, g});
      }
      ++g;
    }
    const int32_t last_group = g - 1;
    for (size_t k = 0; k < placed.size(); ++k) {
      auto& entry = u.text_entries[first_entry + k];
      const int32_t next_group = placed[k].group + 1;
      if (next_group <= last_group) {
        const auto& ng = u.length_groups[next_group];
        int32_t pos = ng.first_entry;
        const Bytes cut = placed[k].text.substr(0, static_cast<size_t>(ng.length));
        while (pos < ng.first_entry + ng.entry_count &&
               placed[pos - first_entry].text < cut) {
          ++pos;
        }
        entry[4] = pos;
      }
      for (size_t j = k + 1; j < placed.size() && entry[3] == 0; ++j) {
        const Bytes& shorter = placed[j].text;
        if (placed[j].group > placed[k].group &&
            placed[k].text.compare(0, shorter.size(), shorter) == 0) {
          entry[3] = first_entry + static_cast<int32_t>(j);
        }
      }
    }
    fixture::MatcherNodeSpec n;
    n.kind = korv::MATCHER_LEAF;
    n.lo = static_cast<int16_t>(first_group);
    n.hi = static_cast<int16_t>(last_group);
    n.template_base = template_base;
    return add_node(n);
  }

  // A decision node over the word's attribute `variable`: the set entries
  // {set, next} (sorted here for equal-set nodes).
  int16_t decision(int16_t kind, int16_t variable, int16_t mask,
                   std::vector<std::pair<Set, int16_t>> entries) {
    if (kind == korv::MATCHER_EQUAL_SET) {
      std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        for (int k = 0; k < 4; ++k) {  // as 64-bit words, word 0 first
          const uint64_t x = a.first[2 * k] | static_cast<uint64_t>(a.first[2 * k + 1]) << 32;
          const uint64_t y = b.first[2 * k] | static_cast<uint64_t>(b.first[2 * k + 1]) << 32;
          if (x != y) return x < y;
        }
        return false;
      });
    }
    fixture::MatcherNodeSpec n;
    n.kind = kind;
    n.variable = variable;
    n.mask = mask;
    n.lo = static_cast<int16_t>(u.set_entries.size());
    for (const auto& [set, next] : entries) u.set_entries.push_back({set, next});
    n.hi = static_cast<int16_t>(u.set_entries.size() - 1);
    return add_node(n);
  }

  int16_t add_node(const fixture::MatcherNodeSpec& n) {
    u.nodes.push_back(n);
    return static_cast<int16_t>(u.nodes.size() - 1);
  }
  // Makes node `n` the root (node 1).
  void root(int16_t n) { u.nodes[1] = u.nodes[n]; }
};

// A record as a test reads it back: the window decoded to application text
// positions is compared as bytes.
struct Reading {
  Bytes window;
  int32_t remaining = 0, piece = 0, split = 0, template_row = 0, template_base = 0;
  uint16_t flags = 0;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Reading& r) {
  os << "{window '";
  for (char ch : r.window) os << (ch >= 32 && ch < 127 ? ch : '.');
  return os << "' R " << r.remaining << " P " << r.piece << " C " << r.split << " row "
            << r.template_row << " base " << r.template_base << " flags " << r.flags << "}";
}

class TextMatcherTest : public unit_test::UnitAreaTest {
 protected:
  TextMatcherTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void release_kinds() override {
    korv::free_text_dictionary_cache();
    korv::free_dictionary();
    korv::reset_matcher_store();
    korv::reset_analysis_variables();
  }

  Mode mode_{"width 1", 1, false};
  bool at_start_ = false;

  Bytes enc(const std::string& s) const {
    return fixture::encode_text(s, mode_.width, mode_.unicode);
  }
  int32_t len(const std::string& s) const { return static_cast<int32_t>(enc(s).size()); }

  // Writes the application with the unit and makes it current, with the
  // word's attribute sets (column -> set) and the window `text` as the
  // state at entry.
  void prepare(const TextDict& d, const std::string& text,
               const std::map<int16_t, Set>& word = {}, uint16_t flags = 0) {
    fixture::AppBuilder app = fixture::standard_application(dir.path, &paths);
    app.char_width = mode_.width;
    app.text_is_unicode = mode_.unicode ? 1 : 0;
    app.keywords[68] = "+";
    app.unit_areas = {{fixture::kTextDictionaryField, fixture::text_dictionary_area({d.u})}};
    open_app({}, &app);
    korv::DictionaryCounts counts;
    ASSERT_EQ(korv::load_dictionary(&counts), 0);
    ASSERT_EQ(load(korv::load_text_dictionary, "WORDS", kStep), 1);
    korv::run.step.attribute_count = kAttributes;
    restart(text, word, flags);
  }

  // A fresh matcher store holding the word and the state at entry.
  void restart(const std::string& text, const std::map<int16_t, Set>& word = {},
               uint16_t flags = 0) {
    korv::init_matcher_store();
    korv::analysis_context.pieces_at_start = at_start_ ? 1 : 0;
    int32_t set_ref = 0;
    for (const auto& [column, s] : word) {
      korv::ValueSet v{};
      for (int w = 0; w < 8; ++w) v.words[w] = s[w];
      korv::put_matcher_store_set(++set_ref, v);
      korv::put_matcher_store_cell(kWordBase + column, korv::AttributeCell{set_ref, 0, 0});
    }
    set_window(enc(text), flags);
  }

  void set_window(const Bytes& window, uint16_t flags, int32_t remaining = -1,
                  int16_t piece = 0) {
    korv::MatcherState s;
    s.word_base = kWordBase;
    s.window_offset = kWindowAt;
    s.window_length = static_cast<int16_t>(window.size());
    s.remaining_length = static_cast<int16_t>(remaining < 0 ? window.size() : remaining);
    s.piece_length = piece;
    s.split_length = 5;
    s.state_flags = static_cast<uint16_t>(korv::MS_DICTIONARY_FIRST | flags);
    korv::write_matcher_store_bytes(kWindowAt, static_cast<int32_t>(window.size()),
                                    window.data());
    korv::matcher.state = s;
    korv::matcher.analysis_depth = kDepth;
  }

  // The records saved from kDepth on, read back after the call.
  std::vector<Reading> run_matcher() {
    const int32_t saved = korv::match_text_dictionary();
    EXPECT_EQ(korv::matcher.analysis_depth, kDepth + saved);
    std::vector<Reading> out;
    const int32_t end = korv::matcher.analysis_depth;
    for (int32_t d = kDepth; d < end; ++d) {
      korv::matcher.analysis_depth = d;
      korv::load_matcher_state();
      const korv::MatcherState& s = korv::matcher.state;
      Bytes w(static_cast<size_t>(s.window_length), '\0');
      korv::read_matcher_store_bytes(s.window_offset, s.window_length, w.data());
      out.push_back({w, s.remaining_length, s.piece_length, s.split_length, s.template_row,
                     s.template_base, s.state_flags});
    }
    korv::matcher.analysis_depth = end;
    return out;
  }

  // The reading that splits `piece` off (the window written as remaining,
  // separator and piece in window order).
  Reading reading(const std::string& remaining, const std::string& piece, int32_t row,
                  uint16_t flags, int32_t base = 0) const {
    const Bytes sep = enc(remaining.empty() ? " " : "+");
    const Bytes window = at_start_ ? enc(piece) + sep + enc(remaining)
                                   : enc(remaining) + sep + enc(piece);
    return {window, len(remaining), len(piece), 5 + len(piece), row, base, flags};
  }
};

constexpr uint16_t kFirst = korv::MS_DICTIONARY_FIRST | korv::MS_SELECTED;
constexpr uint16_t kLater = korv::MS_SELECTED;

// A found entry with two chained shorter entries and an extra template row
// on the found entry gives four records: the chained entries shortest first,
// then the found entry's two rows, each window in its own place.
TEST_F(TextMatcherTest, ReadingsShortestFirstInEveryCharacterMode) {
  // Non-ASCII letters make the UTF-8 and UTF-16 texts differ from the others.
  for (const Mode& m : kModes) {
    for (bool start : {false, true}) {
      SCOPED_TRACE(std::string(m.name) + (start ? ", pieces at start" : ", pieces at end"));
      mode_ = m;
      at_start_ = start;
      TextDict d(m, start);
      const std::string found = m.unicode ? "c\xc3\xa9\xf0\x9f\x98\x80" : "cab";  // 3 characters
      const std::string two = start ? found.substr(0, m.unicode ? 3 : 2)
                                    : found.substr(1);
      const std::string one = start ? found.substr(0, 1) : found.substr(m.unicode ? 3 : 2);
      const std::string rest = "xyzw";
      d.root(d.leaf({{"qq", 0, 40}, {one, 0, 10}, {found, 1, 30}, {two, 0, 20},
                     {"zzzzzzzzz", 0, 50}},
                    7));
      const std::string text = start ? found + rest : rest + found;
      prepare(d, text, {}, korv::MS_SELECTED);
      const std::string rest_of_one = start ? text.substr(one.size()) : text.substr(0, text.size() - one.size());
      const std::string rest_of_two = start ? text.substr(two.size()) : text.substr(0, text.size() - two.size());
      const std::vector<Reading> want = {
          reading(rest_of_one, one, 10, kFirst, 7), reading(rest_of_two, two, 20, kLater, 7),
          reading(rest, found, 30, kLater, 7), reading(rest, found, 31, kLater, 7)};
      EXPECT_EQ(run_matcher(), want);
      EXPECT_EQ(korv::matcher.state.template_row, 31) << "the state ends as the last record";
      release_kinds();
    }
  }
}

// A template row of the largest int32 is the last row an entry can have:
// the extra rows that would be numbered past it are not saved, and the
// count does not wrap to negative rows. The entry below it keeps its one
// extra row.
TEST_F(TextMatcherTest, NoTemplateRowPastTheLargestRowNumber) {
  for (bool start : {false, true}) {
    SCOPED_TRACE(start ? "pieces at start" : "pieces at end");
    at_start_ = start;
    TextDict d(mode_, start);
    const std::string one = start ? "c" : "b";
    d.root(d.leaf({{"cab", 2, INT32_MAX}, {one, 1, INT32_MAX - 1}}));
    prepare(d, start ? "cabx" : "xcab", {}, korv::MS_SELECTED);
    const std::string rest_of_one = start ? "abx" : "xca";
    const std::vector<Reading> want = {reading(rest_of_one, one, INT32_MAX - 1, kFirst),
                                       reading(rest_of_one, one, INT32_MAX, kLater),
                                       reading("x", "cab", INT32_MAX, kLater)};
    EXPECT_EQ(run_matcher(), want);
    release_kinds();
  }
}

// Pieces split off the end of a 7-byte remaining text: a 3-byte piece
// leaves 4 bytes with the separator at window position 4; a piece that is
// the whole remaining text is preceded by keyword 2's text.
TEST_F(TextMatcherTest, SeparatorFollowsTheRemainingText) {
  TextDict d(mode_, false);
  d.root(d.leaf({{"cab"}, {"abcdcab", 0, 1}}));
  prepare(d, "abcdcab");
  const std::vector<Reading> got = run_matcher();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].window, "abcd+cab");
  EXPECT_EQ(got[0].remaining, 4);
  EXPECT_EQ(got[1].window, " abcdcab");
  EXPECT_EQ(got[1].remaining, 0);
  EXPECT_EQ(got[1].piece, 7);
}

// Nothing is saved when no entry matches, including when the remaining
// text is shorter than every group of the leaf; the state stays as it was.
TEST_F(TextMatcherTest, NoReadingSavesNothing) {
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {{"shorter than every group", "ab"}, {"no entry ends the text", "xxxxq"},
               {"empty remaining text", ""},
               {"the window would pass 32767 bytes", std::string(32764, 'x') + "abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextDict d(mode_, false);
    d.root(d.leaf({{"abc"}, {"bbbb"}}));
    prepare(d, c.text);
    const korv::MatcherState before = korv::matcher.state;
    EXPECT_TRUE(run_matcher().empty());
    EXPECT_EQ(korv::matcher.state.window_offset, before.window_offset);
    EXPECT_EQ(korv::matcher.state.state_flags, before.state_flags);
    release_kinds();
  }
}

// Every remaining text over a small alphabet against a leaf whose groups
// force the searches into every cascade bound, both fallbacks included:
// the pieces saved are exactly the entries that the text ends (or starts)
// with, shortest first.
TEST_F(TextMatcherTest, CascadedSearchFindsEveryMatchingEntry) {
  const std::vector<std::string> entries = {"aab", "abc", "bca", "cbb", "ccc", "ab", "bb",
                                            "ca",  "cc",  "a",   "c"};
  for (bool start : {false, true}) {
    for (const Mode& m : {kModes[0], kModes[1]}) {
      mode_ = m;
      at_start_ = start;
      std::vector<EntrySpec> specs;
      for (size_t k = 0; k < entries.size(); ++k) {
        specs.push_back({entries[k], 0, static_cast<int32_t>(k)});
      }
      TextDict d(m, start);
      d.root(d.leaf(specs));
      prepare(d, "");
      const std::string alphabet = "abcd";
      for (int code = 0; code < 4 * 4 * 4 * 4; ++code) {
        std::string text;
        for (int c = code, k = 0; k < 4; ++k, c /= 4) text += alphabet[c % 4];
        SCOPED_TRACE(std::string(m.name) + (start ? " start '" : " end '") + text + "'");
        std::vector<int32_t> want;  // template rows, shortest piece first
        for (size_t n = 1; n <= text.size(); ++n) {
          const std::string piece = start ? text.substr(0, n) : text.substr(text.size() - n);
          for (size_t k = 0; k < entries.size(); ++k) {
            if (entries[k] == piece) want.push_back(static_cast<int32_t>(k));
          }
        }
        restart(text);
        std::vector<int32_t> got;
        for (const Reading& r : run_matcher()) got.push_back(r.template_row);
        EXPECT_EQ(got, want);
        if (HasFailure()) return;
      }
      release_kinds();
    }
  }
}

// The decision walk: an intersecting-set node tries its set entries in
// order and backtracks into the next one after a leaf, so the first path's
// records come first; an equal-set node takes only the entry equal to the
// masked attribute set.
TEST_F(TextMatcherTest, DecisionPathsInOrder) {
  struct Case {
    const char* what;
    uint32_t word_set;  // of attribute 1
    std::vector<int32_t> rows;
  } cases[] = {
      {"both intersecting paths, first path first", 0x103, {1, 2, 3}},
      {"second path only", 0x002, {3}},
      {"first path, equal set 0x01 after the low-byte mask", 0x201, {1, 2}},
      {"first path, equal set not found", 0x005, {}},
      {"no path", 0x100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextDict d(mode_, false);
    const int16_t leaf_a = d.leaf({{"b", 0, 1}, {"ab", 0, 2}});
    const int16_t leaf_b = d.leaf({{"xab", 0, 3}, {"q", 0, 4}});
    const int16_t equal = d.decision(korv::MATCHER_EQUAL_SET, 1, kMaskLowByte,
                                     {{word0(0x07), leaf_b}, {word0(0x01), leaf_a},
                                      {word0(0x03), leaf_a}});
    const int16_t top = d.decision(0, 1, kMaskEvery,
                                   {{word0(0x01), equal}, {word0(0x02), leaf_b}});
    d.root(top);
    prepare(d, "xab", {{1, word0(c.word_set)}});
    std::vector<int32_t> got;
    std::vector<uint16_t> flags;
    for (const Reading& r : run_matcher()) {
      got.push_back(r.template_row);
      flags.push_back(r.flags);
    }
    EXPECT_EQ(got, c.rows);
    for (size_t k = 0; k < flags.size(); ++k) {
      EXPECT_EQ(flags[k], k == 0 ? korv::MS_DICTIONARY_FIRST : 0) << "record " << k;
    }
    release_kinds();
  }
}

// A decision path deeper than the alternative stack's first room keeps
// every decision's other set entry: each of them gives its reading.
TEST_F(TextMatcherTest, DeepDecisionPathKeepsEveryAlternative) {
  constexpr int kDecisions = korv::kMatcherAlternatives + 3;
  TextDict d(mode_, false);
  const int16_t deepest = d.leaf({{"b", 0, 1}});
  const int16_t side = d.leaf({{"ab", 0, 2}});
  // Decision k (nodes first + k) goes on to decision k + 1, else to `side`.
  const auto first = static_cast<int16_t>(d.u.nodes.size());
  for (int k = 0; k < kDecisions; ++k) {
    const auto next = static_cast<int16_t>(k + 1 < kDecisions ? first + k + 1 : deepest);
    d.decision(0, 0, kMaskEvery, {{word0(1), next}, {word0(1), side}});
  }
  d.root(first);
  prepare(d, "ab", {{0, word0(1)}});
  std::vector<int32_t> got;
  for (const Reading& r : run_matcher()) got.push_back(r.template_row);
  std::vector<int32_t> want = {1};
  want.resize(1 + kDecisions, 2);
  EXPECT_EQ(got, want);
}

// Equal-set entries are ordered as four 64-bit words, word 0 first, so a
// set's second 32-bit word weighs more than its first.
TEST_F(TextMatcherTest, EqualSetSearchOrdersBy64BitWords) {
  auto set = [](uint32_t w0, uint32_t w1, uint32_t w2 = 0) {
    Set s{};
    s[0] = w0;
    s[1] = w1;
    s[2] = w2;
    return s;
  };
  const Set sets[] = {set(2, 0), set(1, 1), set(3, 1), set(0, 0, 1), set(0, 2)};
  for (size_t want = 0; want < std::size(sets); ++want) {
    SCOPED_TRACE(want);
    TextDict d(mode_, false);
    std::vector<std::pair<Set, int16_t>> entries;
    for (size_t k = 0; k < std::size(sets); ++k) {
      entries.push_back({sets[k], d.leaf({{"b", 0, static_cast<int32_t>(k)}})});
    }
    d.root(d.decision(korv::MATCHER_EQUAL_SET, 0, kMaskEvery, entries));
    prepare(d, "ab", {{0, sets[want]}});
    const std::vector<Reading> got = run_matcher();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].template_row, static_cast<int32_t>(want));
    release_kinds();
  }
}

// A chain longer than the match list's first room gives every reading,
// the shortest first.
TEST_F(TextMatcherTest, LongChainGivesEveryReading) {
  constexpr int32_t kLongest = korv::kMatcherMatchList + 6;
  std::vector<EntrySpec> entries;
  for (int32_t n = 1; n <= kLongest; ++n) entries.push_back({std::string(n, 'a'), 0, n});
  TextDict d(mode_, false);
  d.root(d.leaf(entries));
  prepare(d, std::string(kLongest, 'a'));
  const std::vector<Reading> got = run_matcher();
  ASSERT_EQ(got.size(), static_cast<size_t>(kLongest));
  EXPECT_EQ(got.front().piece, 1);
  EXPECT_EQ(got.back().piece, kLongest);
}

// A length-0 group matches at once and gives an empty piece, but not on a
// state whose own last piece was empty.
TEST_F(TextMatcherTest, EmptyPieceOnlyAfterARealSplit) {
  struct Case {
    const char* what;
    int16_t last_piece;
    bool window_has_pieces;
    std::vector<int32_t> rows;
  } cases[] = {
      {"first look-up of the text", 0, false, {9, 1}},
      {"after a real piece", 2, true, {9, 1}},
      {"after an empty piece", 0, true, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextDict d(mode_, false);
    d.root(d.leaf({{"", 0, 9}, {"ab", 0, 1}}));
    prepare(d, "ab");
    set_window(c.window_has_pieces ? "ab+cd" : "ab", 0, 2, c.last_piece);
    std::vector<int32_t> got;
    for (const Reading& r : run_matcher()) got.push_back(r.template_row);
    EXPECT_EQ(got, c.rows);
    release_kinds();
  }
}

// Corrupted and cut dictionaries are read within their tables: every case
// ends, saves at most the readings it can still find, and leaves no read
// outside the tables (run under the sanitizers).
TEST_F(TextMatcherTest, CorruptedDictionariesAreReadSafely) {
  struct Case {
    const char* what;
    void (*spoil)(fixture::TextDictionaryUnitSpec&);
  } cases[] = {
      {"leaf groups past the table", [](auto& u) { u.nodes[1].hi = 300; }},
      {"leaf groups before the table", [](auto& u) { u.nodes[1].lo = -5; }},
      {"group entries past the table", [](auto& u) { u.length_groups[1].entry_count = 9999; }},
      {"group first entry negative", [](auto& u) { u.length_groups[2].first_entry = -40; }},
      {"group length negative", [](auto& u) { u.length_groups[1].length = -3; }},
      {"group longer than the groups before", [](auto& u) { u.length_groups[3].length = 30; }},
      {"text offsets past the texts",
       [](auto& u) { for (auto& e : u.text_entries) e[0] = 1 << 30; }},
      {"texts cut short", [](auto& u) { u.entry_texts.resize(3); }},
      {"entries cut short", [](auto& u) { u.text_entries.resize(2); }},
      {"groups cut short", [](auto& u) { u.length_groups.resize(2); }},
      {"wild cascade positions",
       [](auto& u) { for (auto& e : u.text_entries) e[4] = (e[4] * 7919) % 2000 - 1000; }},
      {"chain back to itself", [](auto& u) { for (auto& e : u.text_entries) e[3] = 1; }},
      {"chain into an earlier group",
       [](auto& u) { for (auto& e : u.text_entries) e[3] = e[3] != 0 ? 1 : 0; }},
      {"huge extra row count",
       [](auto& u) { for (auto& e : u.text_entries) e[1] = 0x7fffffff; }},
      {"decision cycle back to the root",
       [](auto& u) {
         u.nodes[1] = {0, 0, kMaskEvery, 1, 1, 0};
         u.set_entries[1].next = 1;
       }},
      {"decision to a node past the table",
       [](auto& u) {
         u.nodes[1] = {0, 0, kMaskEvery, 1, 1, 0};
         u.set_entries[1].next = 3000;
       }},
      {"set entries past the table", [](auto& u) { u.nodes[1] = {0, 0, kMaskEvery, 1, 999, 0}; }},
      {"equal-set entries past the table",
       [](auto& u) { u.nodes[1] = {0, korv::MATCHER_EQUAL_SET, kMaskEvery, -9, 999, 0}; }},
      {"mask and variable out of range", [](auto& u) { u.nodes[1] = {-7, 0, 999, 1, 1, 0}; }},
      {"no nodes", [](auto& u) { u.nodes.resize(1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextDict d(mode_, false);
    const int16_t leaf = d.leaf({{"b"}, {"ab"}, {"cab"}, {"bab"}, {"acab"}, {"zz"}});
    d.decision(0, 0, kMaskEvery, {{word0(1), leaf}});
    d.root(leaf);
    c.spoil(d.u);
    prepare(d, "xxcab", {{0, word0(1)}});
    const std::vector<Reading> got = run_matcher();
    EXPECT_LE(got.size(), 2000u);
    for (const Reading& r : got) {
      EXPECT_GE(r.remaining, 0);
      EXPECT_EQ(r.window.size(), 6u);
    }
    release_kinds();
  }
}

// The search index gives what the byte comparison gives: over a leaf with
// entries shorter and longer than the index's eight bytes, and over the
// same leaf spoilt (out of order and repeated texts among them), every
// text of a list gets the same readings with the index as without it,
// with the strictly sorted groups' entries taken by their text or by
// halving alone.
// Groups that the index cannot hold stay with the comparison.
TEST_F(TextMatcherTest, SearchIndexGivesWhatTheComparisonGives) {
  const std::vector<EntrySpec> entries = {
      {"b", 0, 1},          {"ab", 0, 2},          {"cab", 0, 3},         {"bab", 0, 4},
      {"acab", 0, 5},       {"zz", 0, 6},          {"abcdefgh", 0, 7},    {"bbcdefgh", 0, 8},
      {"abcdefghi", 0, 9},  {"xbcdefghi", 0, 10},  {"abcdefgha", 0, 11},  {"zabcdefghij", 0, 12},
      {"aabcdefghij", 0, 13}, {"\xff\x80" "abcdefgh", 0, 14}};
  const std::vector<std::string> texts = {
      "xxcab", "abcdefgh", "zabcdefgh", "abcdefghi", "qabcdefghi", "abcdefgha", "zabcdefghij",
      "aabcdefghij", "babcdefghij", "\xff\x80" "abcdefgh", "\x80" "abcdefgh", "b", "", "zzzzzzzzzzzz"};
  struct Case {
    const char* what;
    void (*spoil)(fixture::TextDictionaryUnitSpec&);
    bool indexed;  // the index holds at least one group
  } cases[] = {
      {"sound", [](auto&) {}, true},
      {"group entries past the table", [](auto& u) { u.length_groups[1].entry_count = 9999; }, true},
      {"group first entry negative", [](auto& u) { u.length_groups[2].first_entry = -40; }, true},
      {"group length negative", [](auto& u) { u.length_groups[1].length = -3; }, true},
      {"group longer than its texts", [](auto& u) { u.length_groups[3].length = 30; }, true},
      {"groups overlapping", [](auto& u) { u.length_groups[2].first_entry = 1; }, true},
      {"text offsets past the texts",
       [](auto& u) { for (auto& e : u.text_entries) e[0] = 1 << 30; }, false},
      {"texts cut short", [](auto& u) { u.entry_texts.resize(20); }, true},
      {"entries cut short", [](auto& u) { u.text_entries.resize(4); }, true},
      {"groups cut short", [](auto& u) { u.length_groups.resize(3); }, true},
      {"wild cascade positions",
       [](auto& u) { for (auto& e : u.text_entries) e[4] = (e[4] * 7919) % 2000 - 1000; }, true},
      // Groups searched probe by probe: the way the search goes decides.
      {"a group out of order",
       [](auto& u) { std::swap(u.text_entries[1][0], u.text_entries[2][0]); }, true},
      {"two equal texts in a group",
       [](auto& u) { u.text_entries[2][0] = u.text_entries[1][0]; }, true},
  };
  for (bool start : {false, true}) {
    at_start_ = start;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (start ? ", pieces at start" : ", pieces at end"));
      TextDict d(mode_, start);
      d.root(d.leaf(entries));
      c.spoil(d.u);
      prepare(d, "");
      for (const std::string& text : texts) {
        SCOPED_TRACE("text '" + text + "'");
        korv::forget_text_matcher_index();
        restart(text);
        const std::vector<Reading> compared = run_matcher();
        ASSERT_TRUE(korv::prepare_text_matcher_index());
        EXPECT_EQ(korv::text_matcher_indexed_groups() > 0, c.indexed);
        for (const bool exact : {false, true}) {
          SCOPED_TRACE(exact ? "entries by text" : "halving alone");
          korv::set_text_matcher_exact_lookup(exact);
          restart(text);
          EXPECT_EQ(run_matcher(), compared);
        }
      }
      release_kinds();
    }
  }
  EXPECT_EQ(korv::text_matcher_indexed_groups(), 0) << "released with the store";
}

// A leaf of many entries of a few lengths, with texts of the dictionary and
// texts that are not in it (and their pieces): the entries taken by their
// text give the readings that halving alone gives.
TEST_F(TextMatcherTest, ManyEntriesByTextAsByHalving) {
  std::vector<EntrySpec> entries;
  std::vector<std::string> texts;
  uint32_t seed = 7;
  std::map<std::string, bool> seen;
  while (entries.size() < 600) {
    seed = seed * 1103515245u + 12345u;
    std::string w;
    const int length = 2 + static_cast<int>((seed >> 16) % 11);
    for (int k = 0; k < length; ++k) {
      seed = seed * 1103515245u + 12345u;
      w += static_cast<char>('a' + (seed >> 16) % 4);
    }
    if (seen.emplace(w, true).second) {
      entries.push_back({w, 0, static_cast<int32_t>(entries.size() % 5) + 1});
      if (entries.size() % 7 == 0) texts.push_back(w);
      if (entries.size() % 11 == 0) texts.push_back("d" + w);
    }
  }
  for (bool start : {false, true}) {
    at_start_ = start;
    SCOPED_TRACE(start ? "pieces at start" : "pieces at end");
    TextDict d(mode_, start);
    d.root(d.leaf(entries));
    prepare(d, "");
    ASSERT_TRUE(korv::prepare_text_matcher_index());
    int read = 0;
    for (const std::string& text : texts) {
      SCOPED_TRACE("text '" + text + "'");
      korv::set_text_matcher_exact_lookup(false);
      restart(text);
      const std::vector<Reading> halved = run_matcher();
      read += !halved.empty();
      korv::set_text_matcher_exact_lookup(true);
      restart(text);
      EXPECT_EQ(run_matcher(), halved);
    }
    EXPECT_GT(read, static_cast<int>(texts.size()) / 2);
    release_kinds();
  }
}

}  // namespace

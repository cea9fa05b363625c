// The text and value conversion family, run through the interpreter on the
// standard application (its dictionary, templates, keywords and character
// tables, loaded as start-up loads them, with a few descriptors added) and a
// small forest whose nodes are the variables: text substitution in every
// variant and encoding, filled texts, numbers to text and back, value names
// both ways, and key interning. Code and stacks before -> stacks after.
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "forest/dump_fixture.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/code_harness.h"
#include "interpreter/references.h"
#include "interpreter/text_conversion.h"
#include "runtime/dictionary.h"
#include "runtime/template_table.h"
#include "runtime/text_numbers.h"

namespace codetest {
namespace {

using fixture::Assembler;
using fixture::Cell;
using fixture::Operands;

// Each base is one page of its area, so the records that come before it are kept apart from the
// nodes, sets and chunks of the test forest. SetUp gives the same three numbers to tree_state and
// to the store marks, and the two must agree.
constexpr int32_t kNodeBase = kNodeRecordsPerPage;
constexpr int32_t kSetBase = kTreeSetsPerPage;
constexpr int32_t kChunkBase = kStringChunksPerPage;
constexpr int32_t kMaxText = 64;  // max_text_length of the tests: work buffers of 64 characters

// List elements of the test variable class, keyed by (handle, element). A
// hook may run before a list operation answers, as a dictionary search runs
// entry code.
struct Lists {
  // Handles below zero stand for lists that belong to no node (-2 for a list named by handle, -1
  // for the default object's). A handle above zero is a node number from build_forest.
  static inline std::map<std::pair<int, int16_t>, ValueSet> sets;
  static inline std::map<std::pair<int, int16_t>, std::string> texts;
  // Empty except in the nested-code test. TearDown clears it, because the installed function
  // captures locals of the test that set it.
  static inline std::function<void()> on_access;
  static void access() {
    if (on_access) on_access();
  }
  // The hook runs before the search, so whatever the nested run leaves behind is already in place
  // when the caller goes on with the answer. A missing element gives the shared empty set and not
  // null, and the pointer stays valid until the map entry is erased.
  static const ValueSet* get_set(int handle, int16_t element) {
    access();
    const auto it = sets.find({handle, element});
    return it == sets.end() ? &vm.empty_set : &it->second;
  }
  // A missing element has length 0 and leaves dst untouched. No terminator is written, so the
  // caller has to go by *len_out, and dst must have room for the whole stored text.
  static void read_text(int handle, int16_t element, int* len_out, char* dst) {
    access();
    const auto it = texts.find({handle, element});
    *len_out = it == texts.end() ? 0 : static_cast<int>(it->second.size());
    if (*len_out > 0) std::memcpy(dst, it->second.data(), it->second.size());
  }
};

// Starts from the node class and replaces just the two list slots: columns are still read from the
// tree store, while list elements come from the maps above, where a test can set them and hook
// into the read.
constexpr VariableClassSlots kListedNodes = [] {
  VariableClassSlots v = node_variable_class;
  v.list_element_set = Lists::get_set;
  v.list_element_text = Lists::read_text;
  return v;
}();
// Passed to the outer run and to the nested run alike, so both see the same variable class.
constexpr CodeOps kTextOps =
    make_code_ops({code_swap, code_fetch, code_constant_cell, code_string_constant}, kListedNodes);

// Words that are not given stay zero. There is no bounds check, so a caller may pass no more words
// than a ValueSet holds.
ValueSet value_set(std::initializer_list<uint32_t> words) {
  ValueSet s{};
  int i = 0;
  for (uint32_t w : words) s.words[i++] = w;
  return s;
}
// Copies the eight words one by one into the harness's own set type, so expected and seeded cells
// are built by the same set_cell.
Cell S(const ValueSet& s) {
  fixture::Set f{};
  for (int i = 0; i < 8; ++i) f[static_cast<size_t>(i)] = s.words[i];
  return fixture::set_cell(f);
}
Cell S(std::initializer_list<uint32_t> words) { return S(value_set(words)); }
Cell I(int32_t v) { return fixture::int_cell(v); }
Cell Fl(float v) { return fixture::float_cell(v); }
Cell D(double v) { return fixture::double_cell(v); }
// A cell whose bytes are `bytes` from byte `at` on, zero elsewhere.
Cell bytes_at(int at, std::initializer_list<uint8_t> bytes) {
  Cell c{};
  // `at` moves on with each byte, so start plus count must stay within the cell. bytes_at(30,
  // {0x0D, 0x0C}) fills bytes 30 and 31, the last two.
  for (uint8_t b : bytes) c[static_cast<size_t>(at++)] = b;
  return c;
}

// UTF-16 (little-endian) of the code points, with surrogate pairs.
std::string u16(std::initializer_list<uint32_t> code_points) {
  std::string s;
  // Writes one 16-bit unit, low byte first, whatever the byte order of the machine.
  auto unit = [&s](uint32_t u) {
    s += static_cast<char>(u & 0xFF);
    s += static_cast<char>(u >> 8);
  };
  for (uint32_t cp : code_points) {
    if (cp >= 0x10000) {
      // For U+1F600 the offset is 0xF600: its upper bits 0x3D give the unit D83D, its lower ten
      // bits 0x200 give DE00, so the character takes four bytes.
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      // Values below 0x10000 pass through unchecked, including 0, which the tests use to put a
      // zero unit inside a text.
      unit(cp);
    }
  }
  return s;
}
// A table of character cells: each character's bytes padded with zeros to `width`.
std::string cells(int width, std::initializer_list<std::string> chars) {
  std::string s;
  for (const std::string& c : chars) {
    // No entry may be longer than `width`, since the subtraction is unsigned. An empty entry
    // becomes a cell of zeros, which the tests use as a cell that holds no character.
    s += c + std::string(static_cast<size_t>(width) - c.size(), '\0');
  }
  return s;
}

using Code = std::function<void(Assembler&)>;
Code intern_literal(const std::string& key);
// Name and operands are captured by value, because the function runs later, in run_case, when the
// arguments are gone.
Code op(const std::string& name, const Operands& operands = {}) {
  return [name, operands](Assembler& a) { a.op(name, operands); };
}
// Both parts go into one program, so the second works on the stacks as the first left them.
Code ops_then(Code first, Code second) {
  return [first, second](Assembler& a) {
    first(a);
    second(a);
  };
}
Code push_text(const std::string& text) {
  return [text](Assembler& a) { a.push_string(text); };
}

// OP_INTERN_KEY_LITERAL of a string constant that is not the pool's first
// (index 0 names no literal in the forms that take one).
Code intern_literal(const std::string& key) {
  return [key](Assembler& a) {
    // Takes the first place in the pool, so `key` gets an index other than 0 and is not mistaken
    // for an absent literal.
    a.string_constant("pad");
    const fixture::PoolRef r = a.string_constant(key);
    a.op("OP_INTERN_KEY_LITERAL", {r.segment, r.index, 0});
  };
}

// How the application's text is encoded in a table of cases.
struct Encoding {
  // Bytes per code unit, not per character: with `unicode` set, a character can take several units
  // in UTF-8 and two in UTF-16.
  int16_t width = 1;
  bool unicode = false;
};
constexpr Encoding kPlain{1, false};
constexpr Encoding kUtf8{1, true};
constexpr Encoding kUtf16{2, true};
// Two-byte characters without Unicode: there are no surrogate pairs, so each pair of bytes is
// compared as one character.
constexpr Encoding kWide{2, false};

struct Case {
  // Used as the trace and the failure message, so it has to be unique enough to find the case in
  // its table.
  const char* name;
  Code code;
  // Both stacks are listed from the bottom up, so the last entry is the top one and the first to
  // be popped.
  std::vector<Cell> before;
  std::vector<std::string> strings_before;
  std::vector<Cell> after;
  std::vector<std::string> strings_after;
};

// Loads the application, gives the interpreter its buffers and builds the forest. Tests then hand
// a table to check(), which repeats this setup for each case, or call run_case() and look at the
// interpreter state themselves.
class TextConversionTest : public CodeTest {
 protected:
  void SetUp() override {
    CodeTest::SetUp();
    fixture::AppBuilder app = fixture::standard_application(app_.dir());
    // Must come before the load, which takes the dictionary as it stands in the builder.
    add_descriptors(&app.dictionary);
    ASSERT_TRUE(app_.load(app));
    tables.max_text_length = kMaxText;
    // 272 bytes each, room for 64 characters of up to four bytes and a margin. The tests of texts
    // that are too long rely on the limit of 64, not on the size of these allocations.
    buffers_.assign(4, std::vector<char>(kMaxText * 4 + 16, '\0'));
    run.buffers.text_buffer = buffers_[0].data();
    run.buffers.aux_text_buffer = buffers_[1].data();
    run.buffers.array_result_buffer = buffers_[2].data();
    run.buffers.bulk_work_buffer = buffers_[3].data();
    // The stores hold global state, so they are emptied before the new bases are set and
    // init_tree_store runs on them.
    reset_reference_state();
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    // Step 1 of the standard application: six attributes, its template row 1.
    run.step = StepValues{};
    // Template columns 0 to 5 exist. Column 6 is the first outside the step, which the value name
    // tests use.
    run.step.attribute_count = 6;
    tree_state.node_area_base = kNodeBase;
    tree_state.set_area_base = kSetBase;
    tree_state.chunk_area_base = kChunkBase;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeBase, kSetBase, kChunkBase, 0);
    // Comes last, because it creates nodes and interns keys and so needs the store, its marks and
    // the key table ready.
    build_forest();
  }
  // Runs between the cases of a table as well as at the end of a test, so it has to undo
  // everything SetUp did. The application is unloaded before the base class cleans up, the reverse
  // of the order in SetUp.
  void TearDown() override {
    Lists::sets.clear();
    Lists::texts.clear();
    Lists::on_access = nullptr;
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    reset_reference_state();
    run.step = StepValues{};
    // Cleared because the vectors behind them are replaced by the next SetUp or destroyed with the
    // test object.
    run.buffers.text_buffer = run.buffers.aux_text_buffer = nullptr;
    run.buffers.array_result_buffer = run.buffers.bulk_work_buffer = nullptr;
    app_.unload();
    CodeTest::TearDown();
  }

  // Descriptors 7 ... 12 after the six of the standard application (value
  // names 9 ... 15 after its eight):
  //   7  WORD2  sorted, names shared with WORD (value_count 6); its own first
  //             value name is entry 0, so only the shared list names values;
  //             bit_position 9: stored at byte 1, shifted by 1
  //   8  HIGH   enum whose value lies at byte 30, two bytes from the cell's end
  //   9  WIDE   flags from bit 30: two flags in word 0, two in word 1
  //   10 LOST   sorted, sharing the names of a descriptor that does not exist
  //   11 FAR    enum whose names lie past the table
  //   12 LONG   sorted, own list of 50 entries of which the table holds 3
  static void add_descriptors(fixture::DictionarySpec* d) {
    using fixture::DescriptorSpec;
    // name, group, bit_position, bit_width, mask_index, first_value_name, value_count, kind
    d->descriptors.push_back(DescriptorSpec{"WORD2", 7, 9, 8, 4, 0, 6, AK_SORTED_VALUE});
    // Bit 240 is byte 30 and the field is 16 bits wide, so it ends with the cell. Its four-byte
    // value 0x0A0B0C0D can be stored in part only: bytes 0D and 0C.
    d->descriptors.push_back(DescriptorSpec{"HIGH", 8, 240, 16, 4, 9, 1, AK_ENUM});
    // Bits 30 and 31 of word 0 and bits 0 and 1 of word 1, named by entries 10 to 13, so reading
    // the flags has to cross a word boundary.
    d->descriptors.push_back(DescriptorSpec{"WIDE", 9, 30, 4, 4, 10, 4, AK_FLAGS});
    // For a sorted descriptor with a count above zero, that count is the number of the descriptor
    // whose names it shares: 6 in WORD2 leads to WORD, 99 here leads nowhere.
    d->descriptors.push_back(DescriptorSpec{"LOST", 10, 0, 8, 1, 7, 99, AK_SORTED_VALUE});
    d->descriptors.push_back(DescriptorSpec{"FAR", 11, 0, 8, 1, 200, 5, AK_ENUM});
    d->descriptors.push_back(DescriptorSpec{"LONG", 12, 0, 8, 1, 14, 0, AK_SORTED_VALUE});
    // The second field depends on the kind: for an enum it is the byte where the value is stored,
    // for a flag the index of the word that holds its mask.
    d->value_names.push_back({"TOP", 30, 0x0A0B0C0D});
    d->value_names.push_back({"W-0", 0, 0x40000000});
    // The cast is needed because 0x80000000 does not fit an int32_t and braces do not allow
    // narrowing.
    d->value_names.push_back({"W-1", 0, static_cast<int32_t>(0x80000000u)});
    d->value_names.push_back({"W-2", 1, 0x1});
    d->value_names.push_back({"W-3", 1, 0x2});
    d->value_names.push_back({"", 0, 1});
    // The length of LONG's list. A value such as 10 is below 50 and passes a check against the
    // list, so a second check against the end of the table must stop it.
    d->value_names.push_back({"", 0, 50});
  }

  // A reference of 0 asks for a node with no earlier version. The handle comes back in `out`.
  static int32_t new_node() {
    int32_t reference = 0, out = 0;
    make_node(&out, 0, &reference);
    return out;
  }
  // Creates another version of `of` and returns its handle, leaving the earlier version in place.
  static int32_t new_version(int32_t of) {
    int32_t n, s, c, k;
    get_tree_store_tops(&n, &s, &c, &k);
    // Moves the marks up to the current tops first, so that `of` and everything built so far lie
    // below them when make_node is asked for a version of it.
    set_tree_store_marks(n, s, c, k);
    int32_t reference = of, out = 0;
    make_node(&out, 0, &reference);
    return out;
  }
  // The length is passed explicitly, so the text may hold zero bytes and needs no terminator.
  static void put_text(int32_t node, int16_t a, const std::string& s) {
    write_node_attr_text(node, a, static_cast<int>(s.size()), s.data());
  }
  static void put_set(int32_t node, int16_t a, const ValueSet& s) {
    *get_node_attr_set_for_write(node, a) = s;
  }

  // Program operand 0: `word` (flags F-A and F-C, enum VERB, sorted ZEBRA,
  // the text "pear"); 1: `holder` (references to `old` in word 0 and word 1
  // of column 4); 2: `old`, whose newest version is `newer`; 3: the scratch
  // row (the default object). The keys "pear", "scratch" and "new-key"
  // have nodes of their own.
  void build_forest() {
    word = new_node();
    // 0x5 has bits 0 and 2 set, which are F-A and F-C.
    put_set(word, 0, value_set({0x5}));
    put_set(word, 1, value_set({2}));
    put_set(word, 5, value_set({2}));
    put_text(word, 3, "pear");
    old = new_node();
    put_set(old, 0, value_set({0x1}));
    put_text(old, 3, "old-key");
    // From here on, a reference to `old` has to be followed to `newer`. The two differ in flags
    // (F-A against F-B and F-C) and in text, so a test that stops at `old` shows it.
    newer = new_version(old);
    put_set(newer, 0, value_set({0x6}));
    put_text(newer, 3, "new-key");
    holder = new_node();
    // The same reference sits in both words, so a reference shift of 0 and one of 32 must give
    // equal results.
    put_set(holder, 4, value_set({static_cast<uint32_t>(old), static_cast<uint32_t>(old)}));
    // Switched on just for these three keys. Afterwards an unknown key gives node 0 instead of a
    // new node, which most key tests expect.
    key_table.create_missing_keys = 1;
    pear_node = intern_key_node("pear", 4);
    scratch_key_node = intern_key_node("scratch", 7);
    new_key_node = intern_key_node("new-key", 7);
    key_table.create_missing_keys = 0;
    // Its flag is F-B alone, which differs from the flags of `word`, so a mix-up between variable
    // and default object changes the result.
    put_set(kScratchNode, 0, value_set({0x2}));
    put_set(kScratchNode, 4, value_set({static_cast<uint32_t>(old)}));
    put_text(kScratchNode, 3, "scratch");
    // The position in this list is the variable number used in the instruction words: 0 is `word`,
    // 1 `holder`, 2 `old`, 3 the scratch row. Number 9 in the tests lies past its end and stands
    // for an absent variable.
    program_ = {{word, 0, 0}, {holder, 0, 0}, {old, 0, 0}, {kScratchNode, 0, 0}};
    // 0x3 names F-A and F-B. The other list sets differ from it and from each other, so the result
    // tells which element was read.
    Lists::sets[{-2, 0}] = value_set({0x3});
    Lists::texts[{-2, 0}] = "pear";
    Lists::sets[{word, 1}] = value_set({0x4});
    Lists::sets[{-1, 2}] = value_set({3});
    Lists::texts[{-1, 2}] = "dflt-list";
    Lists::sets[{newer, 5}] = value_set({1});
    // Never asked: a reference goes to the newest version.
    Lists::sets[{old, 5}] = value_set({2});
  }

  // Assembles the code followed by OP_END, then the trailer (code for
  // nested runs, from trailer_start_), and runs it on the seeded stacks.
  void run_case(const Code& code, const std::vector<Cell>& cells,
                const std::vector<std::string>& strings) {
    Assembler a;
    a.begin_code();
    code(a);
    a.op("OP_END");
    // The position right after OP_END. The final check compares against it to show that the run
    // consumed every word and did not lose step with the operands.
    const int32_t end = a.position();
    if (trailer_) {
      // The trailer follows OP_END, so the main run does not enter it. It is reached just through
      // a nested run that starts at this position.
      trailer_start_ = a.begin_code();
      trailer_(a);
    }
    load(a);
    // Comes after loading the code, so that the stacks hold exactly the case's cells and strings
    // when the run starts.
    seed(cells, strings);
    // The code starts at position 1, and the frame's base is the same, so the run begins with the
    // first instruction assembled above.
    frame_.resume_pos = frame_.code_base = 1;
    run_code(program_.data(), static_cast<int32_t>(program_.size()), &frame_, &kTextOps);
    EXPECT_EQ(frame_.status, RUN_STATUS_ENDED) << listing_;
    EXPECT_EQ(code_state.pos, end) << "ran to OP_END\n" << listing_;
  }

  // Compares both stacks and then the layout of the string heap, which equal texts alone would not
  // prove right.
  void expect_stacks(const Case& c) {
    expect_cells(c.after, c.name);
    const std::vector<std::string> strings = stack_strings();
    EXPECT_EQ(strings, c.strings_after) << c.name << "\n" << listing_;
    // Strings lie one after the other from the heap's start, and the fill
    // ends right after the last one.
    int32_t fill = 0;
    // String descriptors count from 1 and vm_str_top is the index of the top one. Strings of
    // lengths 4, 3 and 1 must start at 0, 4 and 7 and leave a fill of 8.
    for (int32_t i = 1; i <= vm.vm_str_top; ++i) {
      EXPECT_EQ(vm.vm_str_desc[i].offset, fill) << c.name << ": string " << i;
      fill += vm.vm_str_desc[i].length;
    }
    EXPECT_EQ(vm.vm_str_used, fill) << c.name;
  }

  // Runs each case on a state of its own. A failed expectation is reported under the case's name
  // and the remaining cases still run.
  void check(const std::vector<Case>& cases, Encoding e = kPlain) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The test framework has already called SetUp once, so that state is taken down first.
      // Without the rebuild, nodes, keys and strings of one case would reach the next.
      TearDown();
      SetUp();
      // Must follow SetUp, which loads the application again. It changes how the running code
      // reads text, while the dictionary and keywords stay as they were loaded.
      tables.char_width = e.width;
      tables.text_is_unicode = e.unicode ? 1 : 0;
      run_case(c.code, c.before, c.strings_before);
      expect_stacks(c);
    }
  }

  dump_test::LoadedApplication app_;
  std::vector<std::vector<char>> buffers_;
  // Not touched by SetUp or TearDown. A test that sets it keeps it for all its later runs.
  std::function<void(Assembler&)> trailer_;
  int32_t trailer_start_ = 0;
  // Handles assigned by build_forest, again for each case.
  int32_t word = 0, old = 0, newer = 0, holder = 0;
  int32_t pear_node = 0, scratch_key_node = 0, new_key_node = 0;
};

// ---- Text substitution -----------------------------------------------------------------

// A, B and C are seeded above a string that stays; after the instruction a
// string "+" is pushed, which must lie right after the result.
struct SubstituteCase {
  const char* name;
  int32_t variant;
  std::string a, b, c;
  // The expected result, which takes A's place on the string stack. Where a substitution cannot be
  // done, this is A itself.
  std::string want;
  // The string under A. A long one fills the heap, so that a result can fit text_buffer and still
  // not fit the heap.
  std::string below = "keep";
};

class SubstituteTest : public TextConversionTest {
 protected:
  void check_substitutions(const std::vector<SubstituteCase>& cases, Encoding e) {
    std::vector<Case> runs;
    for (const SubstituteCase& s : cases) {
      // C is the top string. The "+" pushed afterwards shows that the heap's fill was set to the
      // end of the result: were it left at the end of C, a gap would appear in the layout check.
      runs.push_back(Case{s.name,
                          ops_then(op("OP_TEXT_SUBSTITUTE", {s.variant}), push_text("+")),
                          {},
                          {s.below, s.a, s.b, s.c},
                          {},
                          {s.below, s.want, "+"}});
    }
    check(runs, e);
  }
};

TEST_F(SubstituteTest, OccurrencesReplaced) {
  // Replacing each "a" by "xx" gives 80 characters, more than the 64 of text_buffer, so A must
  // come back unchanged and not half replaced.
  const std::string forty(40, 'a');
  // Variants 0, 1 and 2 replace the first, the last and every occurrence. A search goes on behind
  // the match: "aaaaa" has "aa" at 0 and 2, and the single "a" left over gives "bba". In the last
  // case 40 characters fit text_buffer, but from A's start at 220 they would end at 260, past the
  // heap's 256 bytes.
  check_substitutions({
      {"first", 0, "abcabc", "bc", "X", "aXabc"},
      {"last", 1, "abcabc", "bc", "X", "abcaX"},
      {"every", 2, "abcabc", "bc", "X", "aXaX"},
      {"every, without overlaps", 2, "aaaaa", "aa", "b", "bba"},
      {"every, longer replacement", 2, "a-b-c", "-", "--", "a--b--c"},
      {"last, A equal to B", 1, "bc", "bc", "XYZ", "XYZ"},
      {"first, empty B puts C in front", 0, "abc", "", "X", "Xabc"},
      {"last, empty B appends C", 1, "abc", "", "X", "abcX"},
      {"every, empty B replaces nothing", 2, "abc", "", "X", "abc"},
      {"no occurrence", 0, "abc", "z", "X", "abc"},
      {"B longer than A", 1, "ab", "abc", "X", "ab"},
      {"empty C removes", 2, "a.b.c", ".", "", "abc"},
      {"empty A, empty B", 0, "", "", "X", "X"},
      {"variant outside 0-7", 8, "abc", "b", "X", "abc"},
      {"negative variant", -1, "abc", "b", "X", "abc"},
      {"result longer than text_buffer", 2, forty, "a", "xx", forty},
      {"result fits text_buffer, not the heap from A on", 2, std::string(20, 'a'), "a", "xx",
       std::string(20, 'a'), std::string(220, 'k')},
  }, kPlain);
}

TEST_F(SubstituteTest, OccurrencesAdvanceByCharacter) {
  // U+4100 U+0042: the bytes 41 42 lie across the two characters.
  check_substitutions({
      {"no match inside a character", 0, u16({0x4100, 0x42}), "\x41\x42", u16({'X'}),
       u16({0x4100, 0x42})},
      {"every, by character", 2, u16({'a', 'b', 'a'}), u16({'a'}), u16({'x', 'y'}),
       u16({'x', 'y', 'b', 'x', 'y'})},
  }, kUtf16);
  // The literal is split before "e" because a hex escape takes in every hex digit that follows it.
  // Joined, A9 and e would be read as one escape.
  check_substitutions({
      {"UTF-8 candidates advance a byte", 0, "n\xC3\xA9" "e", "\xC3\xA9", "e", "nee"},
      {"UTF-8 last", 1, "\xC3\xA9-\xC3\xA9", "\xC3\xA9", "E", "\xC3\xA9-E"},
  }, kUtf8);
}

TEST_F(SubstituteTest, FixedWidthTranslation) {
  // Here a character found at position i of B becomes the character at position i of C. Variants 3
  // to 5 search B from the front, so it may be unsorted and the first of two equal characters
  // wins. Variants 6 and 7 expect B in ascending order. A character found beyond the end of C is
  // kept, unlike in the Unicode cases further down.
  check_substitutions({
      {"sorted vowels upper-cased", 6, "education", "aeiou", "AEIOU", "EdUcAtIOn"},
      {"variant 7 as 6", 7, "banana", "abn", "ABN", "BANANA"},
      {"linear, first equal character", 3, "aXa", "aa", "12", "1X1"},
      {"linear, unsorted B", 3, "cab", "cba", "CBA", "CAB"},
      {"variants 4 and 5 as 3", 4, "cab", "cb", "CB", "CaB"},
      {"variant 5", 5, "cab", "a", "!", "c!b"},
      {"found where C does not reach: kept", 3, "abc", "abc", "X", "Xbc"},
      {"sorted, C short", 6, "abc", "abc", "XY", "XYc"},
      {"empty B", 6, "abc", "", "", "abc"},
      {"longer than text_buffer: unchanged", 3, std::string(70, 'a'), "a", "b",
       std::string(70, 'a')},
  }, kPlain);
  // Lengths are given explicitly because the texts contain zero bytes. In 00 61 00 62 the bytes 61
  // 00 lie at offset 1, across two characters, so they do not match. In a three-byte text the last
  // byte is half a character and is copied as it is.
  check_substitutions({
      {"two-byte characters, sorted", 6, std::string("a\0b\0c\0", 6), std::string("b\0c\0", 4),
       std::string("B\0C\0", 4), std::string("a\0B\0C\0", 6)},
      {"two-byte characters never match across", 3, std::string("\0a\0b", 4), std::string("a\0", 2),
       std::string("X\0", 2), std::string("\0a\0b", 4)},
      {"an odd last byte is kept", 3, std::string("a\0z", 3), std::string("a\0", 2),
       std::string("A\0", 2), std::string("A\0z", 3)},
  }, kWide);
}

TEST_F(SubstituteTest, Utf8Translation) {
  const std::string e_acute = "\xC3\xA9";
  const std::string euro = "\xE2\x82\xAC";
  const std::string face = "\xF0\x9F\x98\x80";
  // The variant decides which operands are UTF-8 text and which are tables of fixed cells: 3 has
  // both as text, 4 has B as cells, 5 has C as cells, each cell of 4 bytes, and 6 has both as
  // cells of 8 bytes. A found character without a partner in C is dropped. An invalid or cut
  // character in any operand leaves A unchanged, and so does a decoded table that exceeds its
  // buffer: 17 cells of 4 bytes are 68, above 64.
  check_substitutions({
      {"matched character dropped with an empty C", 3, "abc", "b", "", "ac"},
      {"matched character replaced", 3, "abc", "b", "x", "axc"},
      {"multi-byte characters both ways", 3, "na" + e_acute + "ve" + euro, e_acute + euro,
       "e" + face, "naeve" + face},
      {"a zero character of A is dropped", 3, std::string("a\0b", 3), "x", "y", "ab"},
      {"B as cells", 4, "abc", cells(4, {"c", e_acute}), "C" + euro, "abC"},
      {"B as cells, found character", 4, "x" + e_acute, cells(4, {"c", e_acute}), "C" + euro,
       "x" + euro},
      {"C as cells", 5, "abc", "ca", cells(4, {face, "A"}), "Ab" + face},
      {"C cell with a zero first byte drops", 5, "abc", "b", cells(4, {""}), "ac"},
      {"sorted 8-byte cells", 6, "b" + e_acute + "a", cells(8, {"a", "b", e_acute}),
       cells(8, {"A", "B", "E"}), "BEA"},
      {"sorted, not found", 6, "xyz", cells(8, {"a", "b"}), cells(8, {"A", "B"}), "xyz"},
      {"invalid lead byte in A", 3, "a\x80" "b", "a", "A", "a\x80" "b"},
      {"invalid lead byte in B", 3, "abc", "\xFF", "A", "abc"},
      {"invalid lead byte in C", 3, "abc", "a", "\xBF", "abc"},
      {"five-byte lead only in 8-byte cells", 3, "a\xF8\x88\x80\x80\x80", "a", "A",
       "a\xF8\x88\x80\x80\x80"},
      {"five-byte character in 8-byte cells", 6, "a\xF8\x88\x80\x80\x80",
       cells(8, {"a"}), cells(8, {"A"}), "A\xF8\x88\x80\x80\x80"},
      {"character cut short at the end of A", 3, "ab\xC3", "a", "A", "ab\xC3"},
      // 17 decoded cells of 4 bytes do not fit the 64-byte aux_text_buffer.
      {"B's cells longer than their buffer", 3, "ab", std::string(17, 'a'), "A", "ab"},
      {"C's cells longer than their buffer", 3, "ab", "a", std::string(17, 'A'), "ab"},
  }, kUtf8);
}

TEST_F(SubstituteTest, Utf8CellSequence) {
  const std::string e_acute = "\xC3\xA9";
  // In UTF-8, variant 7 is not a translation: the cells of B form one sequence, and its first
  // occurrence in A is replaced by all the cells of C. "abcdbc" with b, c becomes "aXdbc", with
  // the second "bc" left alone. The two may differ in length. A is decoded to 8-byte cells first,
  // so nine characters need 72 bytes and exceed the 64-byte buffer.
  check_substitutions({
      {"first occurrence replaced", 7, "abcdbc", cells(8, {"b", "c"}), cells(8, {"X"}), "aXdbc"},
      {"multi-byte cells", 7, "a" + e_acute + "b", cells(8, {e_acute}),
       cells(8, {"\xE2\x82\xAC", "!"}), "a\xE2\x82\xAC!b"},
      {"no occurrence", 7, "abc", cells(8, {"x"}), cells(8, {"X"}), "abc"},
      {"no occurrence, long B", 7, "abc", cells(8, {"a", "b", "c", "d"}), cells(8, {"X"}), "abc"},
      {"empty B puts C in front", 7, "abc", "", cells(8, {"X"}), "Xabc"},
      {"empty C removes", 7, "abc", cells(8, {"b"}), "", "ac"},
      {"bytes after the last whole cell of B are not part of it", 7, "abc",
       cells(8, {"b"}) + "zz", cells(8, {"B"}), "aBc"},
      {"invalid lead byte in a cell of C", 7, "abc", cells(8, {"b"}), cells(8, {"\x80"}), "abc"},
      {"invalid lead byte in A", 7, "a\xFF", cells(8, {"a"}), cells(8, {"A"}), "a\xFF"},
      // 9 cells of 8 bytes do not fit the 64-byte bulk_work_buffer.
      {"A's cells longer than their buffer", 7, "abcdefghi", cells(8, {"a"}), cells(8, {"A"}),
       "abcdefghi"},
  }, kUtf8);
}

TEST_F(SubstituteTest, Utf16Translation) {
  // Cells are 4 bytes here, enough for a surrogate pair. U+0100 is stored as 00 01, so a test for
  // an empty cell must look at the whole unit: checking the first byte alone would drop the
  // character. In this encoding variant 7 translates like 6.
  check_substitutions({
      {"a surrogate pair found and replaced", 3, u16({'a', 0x1F600, 'b'}), u16({0x1F600}),
       u16({'x'}), u16({'a', 'x', 'b'})},
      {"replaced by a surrogate pair", 3, u16({'a', 'b'}), u16({'b'}), u16({0x1F600}),
       u16({'a', 0x1F600})},
      {"a replacement whose first byte is zero is kept", 3, u16({'a'}), u16({'a'}), u16({0x100}),
       u16({0x100})},
      {"an empty C drops", 3, u16({'a', 'b'}), u16({'a'}), "", u16({'b'})},
      {"B as cells", 4, u16({'a', 'b'}), cells(4, {u16({'b'})}), u16({'B'}), u16({'a', 'B'})},
      {"C as cells", 5, u16({'a', 'b'}), u16({'b'}), cells(4, {u16({'B'})}), u16({'a', 'B'})},
      {"sorted cells", 6, u16({'c', 'a'}), cells(4, {u16({'a'}), u16({'c'})}),
       cells(4, {u16({'A'}), u16({'C'})}), u16({'C', 'A'})},
      {"variant 7 as 6", 7, u16({'c', 'a'}), cells(4, {u16({'a'}), u16({'c'})}),
       cells(4, {u16({'A'}), u16({'C'})}), u16({'C', 'A'})},
      {"a zero unit of A is dropped", 3, u16({'a', 0, 'b'}), u16({'x'}), u16({'y'}),
       u16({'a', 'b'})},
  }, kUtf16);
}

// B and C are popped even when A has nothing to give.
TEST_F(SubstituteTest, StackShapeWithoutA) {
  // Missing operands count as empty texts, and one result is pushed in either case. With A and B
  // empty, variant 0 puts C in front and gives "X". With nothing on the stack, variant 2 has
  // nothing to replace and gives an empty string.
  check({
      {"only B and C", op("OP_TEXT_SUBSTITUTE", {0}), {}, {"", "X"}, {}, {"X"}},
      {"nothing at all", op("OP_TEXT_SUBSTITUTE", {2}), {}, {}, {}, {""}},
  });
}

// ---- Filled text ---------------------------------------------------------------------------

TEST_F(TextConversionTest, FilledText) {
  // Source 0 takes the length from the instruction word, source 1 pops it from the cell stack. An
  // empty `fill` stands for an instruction without a literal.
  auto filled_text = [](int32_t source, int32_t length, const std::string& fill) {
    return [=](Assembler& a) {
      // Segment and index 0 mean that there is no fill literal. They stay like this when `fill` is
      // empty.
      Operands literal{0, 0};
      if (!fill.empty()) {
        // String constants from row 1 on, so that index 0 never names one.
        a.string_constant("pad");
        const fixture::PoolRef r = a.string_constant(fill);
        literal = Operands{r.segment, r.index};
      }
      a.op("OP_PUSH_FILLED_TEXT", Operands{source, length} + literal);
      // Lands directly behind the filled text, so the layout check also shows that the recorded
      // length matches the bytes reserved.
      a.push_string("z");
    };
  };
  // The length is held within 0 and max_text_length, then within what the heap has left. After 250
  // bytes there is room for 6, so a request for 60 gives six dashes, and the "z" pushed next finds
  // no room and becomes empty. Only the first character of the fill literal is repeated.
  check({
      {"popped length, one-character fill", filled_text(1, 0, "*"), {I(5)}, {}, {}, {"*****", "z"}},
      {"length from the code", filled_text(0, 3, "ab"), {}, {}, {}, {"aaa", "z"}},
      {"no fill literal: zero bytes", filled_text(0, 3, ""), {}, {}, {},
       {std::string(3, '\0'), "z"}},
      {"negative popped length", filled_text(1, 0, "*"), {I(-4)}, {}, {}, {"", "z"}},
      {"length cut to max_text_length", filled_text(0, 1000, "-"), {}, {}, {},
       {std::string(kMaxText, '-'), "z"}},
      {"popped length cut to the heap's room", filled_text(1, 0, "-"), {I(60)},
       {std::string(250, 'k')}, {}, {std::string(250, 'k'), "------", ""}},
      {"another length source pops nothing", filled_text(2, 3, "*"), {I(5)}, {}, {I(5)}, {"", "z"}},
  });
  // The length counts bytes and is rounded down to whole characters: 5 bytes hold two copies of a
  // two-byte character, which makes 4. A literal that ends inside its first character counts as no
  // fill.
  check({
      {"a multi-byte fill character stays whole", filled_text(0, 5, "\xC3\xA9x"), {}, {}, {},
       {"\xC3\xA9\xC3\xA9", "z"}},
      {"a fill literal cut inside its first character fills zeros", filled_text(0, 2, "\xC3"), {},
       {}, {}, {std::string(2, '\0'), "z"}},
  }, kUtf8);
  // The same rounding with wider characters: 5 bytes hold two units of 2 bytes, and 9 bytes hold
  // two surrogate pairs of 4 bytes.
  check({
      {"whole two-byte characters", filled_text(0, 5, std::string("a\0b\0", 4)), {}, {}, {},
       {std::string("a\0a\0", 4), std::string("z")}},
      {"a surrogate pair fill", filled_text(0, 9, u16({0x1F600})), {}, {}, {},
       {u16({0x1F600, 0x1F600}), "z"}},
  }, kUtf16);
}

TEST_F(TextConversionTest, FilledTextSetsTheCurrentLength) {
  // Runs directly, without check(), because the current length is not part of the stacks that a
  // case compares.
  run_case([](Assembler& a) { a.op("OP_PUSH_FILLED_TEXT", {1, 0, 0, 0}); }, {I(7)}, {});
  EXPECT_EQ(vm.vm_cur_len, 7);
  EXPECT_EQ(stack_strings(), std::vector<std::string>{std::string(7, '\0')});
}

// ---- Numbers -------------------------------------------------------------------------------

TEST_F(TextConversionTest, NumbersToText) {
  // Copied into a string, because check() unloads the application that owns the keyword text
  // before the first case runs.
  const std::string overflow(keyword_text(KW_NUMBER_OVERFLOW),
                               static_cast<size_t>(keyword_length(KW_NUMBER_OVERFLOW)));
  // With an empty keyword, the overflow cases could not be told from the case that pushes an empty
  // string.
  ASSERT_FALSE(overflow.empty());
  auto to_text = [](int32_t type) { return op("OP_NUMBER_TO_TEXT", {type}); };
  // Floating values are written with a mantissa below one: 1.5 becomes 0.15e+1, while -0.25 needs
  // no exponent. 3e38f and 1.5e308 are finite but lie beyond what the writer accepts, so they give
  // the overflow keyword just as NaN and infinity do.
  check({
      {"int32", to_text(0), {I(42)}, {}, {}, {"42"}},
      {"negative int32", to_text(0), {I(-7)}, {}, {}, {"-7"}},
      {"smallest int32", to_text(0), {I(INT32_MIN)}, {}, {}, {"-2147483648"}},
      {"float", to_text(1), {Fl(1.5f)}, {}, {}, {"0.15e+1"}},
      {"float NaN", to_text(1), {Fl(std::numeric_limits<float>::quiet_NaN())}, {}, {}, {overflow}},
      {"double", to_text(2), {D(-0.25)}, {}, {}, {"-0.25"}},
      {"float beyond the writer's range", to_text(1), {Fl(3e38f)}, {}, {}, {overflow}},
      {"double infinity", to_text(2), {D(std::numeric_limits<double>::infinity())}, {}, {},
       {overflow}},
      {"double beyond the writer's range", to_text(2), {D(1.5e308)}, {}, {}, {overflow}},
      {"another type pushes an empty string", to_text(3), {I(42)}, {}, {}, {""}},
      {"above the strings below", to_text(0), {I(5)}, {"ab"}, {}, {"ab", "5"}},
  });
}

TEST_F(TextConversionTest, TextToNumbers) {
  auto to_number = [](int32_t type) { return op("OP_TEXT_TO_NUMBER", {type}); };
  // The whole text has to be a number: "12a" gives 0, not 12. Text that cannot be converted and an
  // unknown type still push a cell, so the stack depth does not depend on the input.
  check({
      {"int32", to_number(0), {}, {"123"}, {I(123)}, {}},
      {"negative int32", to_number(0), {}, {"-45"}, {I(-45)}, {}},
      {"not a number", to_number(0), {}, {"12a"}, {I(0)}, {}},
      {"empty text", to_number(0), {}, {""}, {I(0)}, {}},
      {"float", to_number(1), {}, {"1.5"}, {Fl(1.5f)}, {}},
      {"double", to_number(2), {}, {"-2.25"}, {D(-2.25)}, {}},
      {"another type leaves the cell empty", to_number(3), {}, {"7"}, {I(0)}, {}},
      {"the string below stays", to_number(0), {I(9)}, {"keep", "8"}, {I(9), I(8)}, {"keep"}},
      {"round trip", ops_then(op("OP_NUMBER_TO_TEXT", {0}), to_number(0)), {I(-300)}, {}, {I(-300)},
       {}},
  });
}

// ---- Value names -------------------------------------------------------------------------------

// OP_VALUE_NAMES words: source, variable or row, column or element, mask,
// shift, descriptor.
Code value_names(int32_t source, int32_t object, int32_t column, int32_t mask, int32_t shift,
                 int32_t descriptor) {
  // Operands stay in the order of the instruction words. Mask is an index into the constants, not
  // the mask itself.
  return op("OP_VALUE_NAMES", {source, object, column, mask, shift, descriptor});
}

TEST_F(TextConversionTest, ValueNamesOfEachKind) {
  // The set is stored into column 2 of the default object first (mask
  // every bit), then named from there.
  auto named = [](const char* name, const ValueSet& v, int32_t shift, int32_t descriptor,
                  const std::string& want) {
    // The store takes the mask from below and the value from the top, so the full mask is seeded
    // first. Both are consumed, which is why no cell is left over.
    return Case{name,
                ops_then(op("OP_STORE_SET_MASKED", {3, 2}),
                         value_names(0, 3, 2, 4, shift, descriptor)),
                {S({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u}), S(v)},
                {},
                {},
                {want}};
  };
  // Flags name each bit that is set: 0x50 shifted down by 4 is 0x5, so F-A and F-C. Enum and
  // sorted values count from 1, so 0 names nothing, and a value past the list or the table gives
  // an empty string. Sorted values need not follow the alphabet: 2 is ZEBRA and 3 is MANGO.
  check({
      named("flags, two set", value_set({0x5}), 0, 1, "F-A|F-C"),
      named("flags, none set", value_set({0x8}), 0, 1, ""),
      named("flags, shifted down first", value_set({0x50}), 4, 1, "F-A|F-C"),
      named("flags across words", value_set({0xC0000000, 0x2}), 0, 9, "W-0|W-1|W-3"),
      named("enum", value_set({2}), 0, 2, "VERB"),
      named("enum 0 names nothing", value_set({0}), 0, 2, ""),
      named("enum beyond its names", value_set({4}), 0, 2, ""),
      named("enum whose names lie past the table", value_set({1}), 0, 11, ""),
      named("sorted", value_set({2}), 0, 6, "ZEBRA"),
      named("sorted, last of the list", value_set({3}), 0, 6, "MANGO"),
      named("sorted 0 names nothing", value_set({0}), 0, 6, ""),
      named("sorted beyond its list", value_set({4}), 0, 6, ""),
      named("sorted, huge value", value_set({0xFFFFFFFF}), 0, 6, ""),
      named("sorted with another descriptor's names", value_set({2}), 0, 7, "ZEBRA"),
      named("sorted sharing a descriptor that does not exist", value_set({1}), 0, 10, ""),
      named("sorted beyond the table's entries", value_set({10}), 0, 12, ""),
      named("another kind", value_set({2}), 0, 3, ""),
      named("descriptor outside the table", value_set({2}), 0, 999, ""),
      named("negative descriptor", value_set({2}), 0, -1, ""),
  });
}

TEST_F(TextConversionTest, ValueNamesSources) {
  // For source 1 a negative object is a list handle and any other a variable number. Whatever
  // cannot be read, from an absent variable to an unknown source, still pushes an empty string. In
  // the last case 250 + 3 bytes leave 3 free, and "|F-C" needs 4, so the string ends at "F-A"
  // without a separator left dangling.
  check({
      {"variable", value_names(0, 0, 0, 1, 0, 1), {}, {}, {}, {"F-A|F-C"}},
      {"absent variable", value_names(0, 9, 0, 1, 0, 1), {}, {}, {}, {""}},
      {"mask", value_names(0, 0, 0, 0, 0, 1), {}, {}, {}, {""}},
      {"mask outside the constants", value_names(0, 0, 0, 99, 0, 1), {}, {}, {}, {""}},
      {"list element by handle", value_names(1, -2, 0, 1, 0, 1), {}, {}, {}, {"F-A|F-B"}},
      {"list element by variable", value_names(1, 0, 1, 1, 0, 1), {}, {}, {}, {"F-C"}},
      {"template cell", value_names(2, 1, 1, 1, 0, 2), {}, {}, {}, {"NOUN"}},
      {"template cell outside the step", value_names(2, 1, 6, 1, 0, 2), {}, {}, {}, {""}},
      {"default object", value_names(3, 0, 0, 1, 0, 1), {}, {}, {}, {"F-B"}},
      {"default list element", value_names(4, 0, 2, 1, 0, 2), {}, {}, {}, {"ADJ"}},
      {"another source", value_names(5, 0, 0, 1, 0, 1), {}, {}, {}, {""}},
      {"above the strings below", value_names(0, 0, 1, 1, 0, 2), {}, {"ab"}, {}, {"ab", "VERB"}},
      {"a name that does not fit the heap ends the string", value_names(0, 0, 0, 1, 0, 1), {},
       {std::string(250, 'k')}, {}, {std::string(250, 'k'), "F-A"}},
  });
}

// OP_REF_VALUE_NAMES words: form, variable or row, column, reference shift,
// column or element, mask, shift, descriptor.
Code ref_value_names(int32_t form, int32_t object, int32_t column, int32_t ref_shift,
                     int32_t element, int32_t mask, int32_t shift, int32_t descriptor) {
  // The reference shift picks the word that holds the reference: 0 for word 0, 32 for word 1. The
  // later shift applies to the value found in the referenced node.
  return op("OP_REF_VALUE_NAMES",
            {form, object, column, ref_shift, element, mask, shift, descriptor});
}

TEST_F(TextConversionTest, ReferencedValueNames) {
  // Variable 1 refers to `old`, but the flags come from `newer`: 0x6 gives F-B and F-C, and
  // shifted by 1 it is 0x3, F-A and F-B. The list cases would give VERB if `old` were asked, since
  // its element holds 2 and the one of `newer` holds 1. Column 4 of `word` is empty, so the
  // reference is node 0.
  check({
      {"column of the newest version", ref_value_names(0, 1, 4, 0, 0, 1, 0, 1), {}, {}, {},
       {"F-B|F-C"}},
      {"reference in word 1", ref_value_names(0, 1, 4, 32, 0, 1, 0, 1), {}, {}, {}, {"F-B|F-C"}},
      {"list element of the newest version", ref_value_names(1, 1, 4, 0, 5, 1, 0, 2), {}, {}, {},
       {"NOUN"}},
      {"from the default object", ref_value_names(3, 0, 4, 0, 0, 1, 1, 1), {}, {}, {}, {"F-A|F-B"}},
      {"list element from the default object", ref_value_names(4, 0, 4, 0, 5, 1, 0, 2), {}, {}, {},
       {"NOUN"}},
      {"no reference: node 0 reads empty", ref_value_names(0, 0, 4, 0, 0, 1, 0, 1), {}, {}, {},
       {""}},
      {"another form", ref_value_names(5, 1, 4, 0, 0, 1, 0, 1), {}, {}, {}, {""}},
  });
}

TEST_F(TextConversionTest, TextToValues) {
  auto to_value = [](int32_t descriptor) { return op("OP_TEXT_TO_VALUE", {descriptor}); };
  // A flag is written as its mask into its word, an enum at its byte offset, a sorted value at the
  // field's own bit. For WORD2, ZEBRA is 2, and 2 shifted by 9 is 0x400, which is 0x04 in byte 1.
  // The name must match in full, so a prefix finds nothing. A failed search still pushes an empty
  // set.
  check({
      {"flag mask", to_value(1), {}, {"F-C"}, {S({0x4})}, {}},
      {"flag in word 1", to_value(9), {}, {"W-3"}, {S({0, 0x2})}, {}},
      {"enum value", to_value(2), {}, {"ADJ"}, {S({3})}, {}},
      {"enum value near the cell's end: only its bytes inside", to_value(8), {}, {"TOP"},
       {bytes_at(30, {0x0D, 0x0C})}, {}},
      {"sorted value", to_value(6), {}, {"MANGO"}, {S({3})}, {}},
      {"sorted with another descriptor's names, shifted to its bit", to_value(7), {}, {"ZEBRA"},
       {bytes_at(1, {0x04})}, {}},
      {"sorted, not in the list", to_value(6), {}, {"PEAR"}, {S({})}, {}},
      {"unknown name", to_value(2), {}, {"NOUNS"}, {S({})}, {}},
      {"a name's prefix", to_value(2), {}, {"NOU"}, {S({})}, {}},
      {"empty text", to_value(1), {}, {""}, {S({})}, {}},
      {"another kind", to_value(3), {}, {"12"}, {S({})}, {}},
      {"descriptor outside the table", to_value(999), {}, {"F-A"}, {S({})}, {}},
      {"the string below stays", to_value(2), {}, {"keep", "VERB"}, {S({2})}, {"keep"}},
  });
}

// A value read from its name gives that name back, also for a field that
// shares another field's list.
TEST_F(TextConversionTest, ValueNamesRoundTrip) {
  // The value goes above a mask of every bit, into column 2 of the default
  // object, and is named from there.
  auto round_trip = [](int32_t descriptor, int32_t shift) {
    // The shift has to undo the field's bit position: MANGO in WORD2 is stored as 3 shifted up by
    // 9, so it is named with a shift of 9, while fields that start at bit 0 use 0.
    return [=](Assembler& a) {
      a.op("OP_TEXT_TO_VALUE", {descriptor});
      a.op("OP_STORE_SET_MASKED", {3, 2});
      a.op("OP_VALUE_NAMES", {0, 3, 2, 4, shift, descriptor});
    };
  };
  // Lies under the value that OP_TEXT_TO_VALUE pushes, in the place where OP_STORE_SET_MASKED
  // expects its mask.
  const Cell every_bit = S({~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u});
  check({
      {"enum", round_trip(2, 0), {every_bit}, {"VERB"}, {}, {"VERB"}},
      {"flag", round_trip(1, 0), {every_bit}, {"F-B"}, {}, {"F-B"}},
      {"flag in word 1", round_trip(9, 0), {every_bit}, {"W-2"}, {}, {"W-2"}},
      {"sorted", round_trip(6, 0), {every_bit}, {"APPLE"}, {}, {"APPLE"}},
      {"sorted, shared list", round_trip(7, 9), {every_bit}, {"MANGO"}, {}, {"MANGO"}},
  });
}

// Flag names are joined by the application's own character 124, a whole
// character in every encoding.
TEST(TextConversionWideTest, FlagNamesJoinedByAWholeCharacter) {
  dump_test::LoadedApplication app;
  fixture::AppBuilder spec = fixture::standard_application(app.dir());
  // Set before the load, so that the names and the separator themselves are two bytes per
  // character. The cases run by check() change the width after loading and could not show this.
  spec.char_width = 2;
  spec.text_is_unicode = 1;
  ASSERT_TRUE(app.load(spec));
  std::vector<char> heap(256, '\0');
  // The heap has to be in place before the interpreter is reset and a string is pushed onto it.
  run.buffers.vm_str_heap = heap.data();
  run.buffers.str_heap_capacity = 100;
  reset_interpreter();
  // format_value_names is called directly, without assembled code, so its input is placed by hand:
  // the set in the reference register, and in scratch slots 5 and 6 the shift 0 and the descriptor
  // 1.
  reference_state.ref_register = value_set({0x5});
  vm.operand_scratch[5] = 0;
  vm.operand_scratch[6] = 1;
  format_value_names(5, 6);
  ASSERT_EQ(vm.vm_str_top, 1);
  EXPECT_EQ(std::string(heap.data(), static_cast<size_t>(vm.vm_str_desc[1].length)),
            u16({'F', '-', 'A', '|', 'F', '-', 'C'}));
  // The heap is a local vector, so the interpreter must let go of it before the test returns.
  run.buffers.vm_str_heap = nullptr;
  run.buffers.str_heap_capacity = 0;
  reset_interpreter();
  reset_reference_state();
}

// ---- Key interning ---------------------------------------------------------------------------

TEST_F(TextConversionTest, KeysInterned) {
  // The shift acts on the pushed cell, not on the text. A negative one moves the node number up:
  // -32 puts it in word 1, -64 in word 2.
  auto intern = [](int32_t source, int32_t object, int32_t column, int32_t shift) {
    return op("OP_INTERN_KEY", {source, object, column, shift});
  };
  auto ref_intern = [](int32_t form, int32_t object, int32_t column, int32_t ref_shift,
                       int32_t node_column, int32_t shift) {
    return op("OP_REF_INTERN_KEY", {form, object, column, ref_shift, node_column, shift});
  };
  // Taken from the forest of the first SetUp, while each case runs on a rebuilt one. This works
  // because build_forest creates its nodes in a fixed order on a reset store and so gets the same
  // numbers; a change to that order must keep it repeatable.
  const uint32_t pear = static_cast<uint32_t>(pear_node);
  const uint32_t scratch = static_cast<uint32_t>(scratch_key_node);
  const uint32_t new_key = static_cast<uint32_t>(new_key_node);
  // Key creation is off here, so an unknown key such as "plum" gives node 0. Each form pushes a
  // cell even when there is no text, no variable or no such source, and the cell already on the
  // stack stays below it.
  check({
      {"literal, known key", intern_literal("pear"), {}, {}, {S({pear})}, {}},
      {"literal, unknown key", intern_literal("plum"), {}, {}, {S({0})}, {}},
      {"variable's text", intern(0, 0, 3, 0), {}, {}, {S({pear})}, {}},
      {"shift -32 puts the node in word 1", intern(0, 0, 3, -32), {}, {}, {S({0, pear})}, {}},
      {"list element by handle", intern(1, -2, 0, 0), {}, {}, {S({pear})}, {}},
      {"template cell, unknown key", intern(2, 1, 3, 0), {}, {}, {S({0})}, {}},
      {"default object", intern(3, 0, 3, 0), {}, {}, {S({scratch})}, {}},
      {"absent variable", intern(0, 9, 3, 0), {}, {}, {S({0})}, {}},
      {"empty text", intern(0, 1, 3, 0), {}, {}, {S({0})}, {}},
      {"another source", intern(5, 0, 3, 0), {I(4)}, {}, {I(4), S({0})}, {}},
      {"text of the referenced node's newest version", ref_intern(0, 1, 4, 0, 3, 0), {}, {},
       {S({new_key})}, {}},
      {"reference in word 1, pushed into word 2", ref_intern(1, 1, 4, 32, 3, -64), {}, {},
       {S({0, 0, new_key})}, {}},
      {"reference from the default object", ref_intern(3, 0, 4, 0, 3, 0), {}, {}, {S({new_key})},
       {}},
      {"no reference: node 0 has no text", ref_intern(2, 1, 4, 0, 3, 0), {}, {}, {S({0})}, {}},
      {"another form", ref_intern(5, 1, 4, 0, 3, 0), {}, {}, {S({0})}, {}},
  });
}

// While the key table creates missing keys, each new key gets a new node
// and a second interning finds it; an empty text is no key.
TEST_F(TextConversionTest, MissingKeysCreatedWhenTheTableCreatesThem) {
  // Set after SetUp, since build_forest leaves the flag at 0.
  key_table.create_missing_keys = 1;
  run_case(
      [](Assembler& a) {
        a.op("OP_INTERN_KEY", {2, 1, 3, 0});  // "TEMPLATE-TEXT-STEP-1"
        intern_literal("fresh")(a);
        a.op("OP_REF_INTERN_KEY", {2, 1, 4, 0, 3, 0});  // no reference: an empty text
        a.op("OP_INTERN_KEY", {2, 1, 3, -32});
        intern_literal("fresh")(a);
      },
      {}, {});
  // Stops here if a cell is missing, because the lines below read cells 1 to 5 by index.
  ASSERT_EQ(vm.vm_sp, 5) << listing_;
  const int32_t template_key = cell_int32(&vm.vm_stack[1]);
  const int32_t fresh_key = cell_int32(&vm.vm_stack[2]);
  // Both numbers lie above the last node of the forest, so they are new nodes, created in the
  // order in which the keys were met.
  EXPECT_GT(template_key, new_key_node);
  EXPECT_GT(fresh_key, template_key);
  EXPECT_EQ(cell_int32(&vm.vm_stack[3]), 0);
  EXPECT_EQ(cell_hex(vm.vm_stack[4].bytes),
            cell_hex(S({0, static_cast<uint32_t>(template_key)}).data()));
  EXPECT_EQ(cell_int32(&vm.vm_stack[5]), fresh_key);
  // Three keys from build_forest and two new ones. Neither the empty text nor the second use of a
  // key has added an entry.
  EXPECT_EQ(key_table.key_count, 5);
  const char* stored = nullptr;
  // Asks the key table directly, so the result does not rest on the instruction under test.
  EXPECT_EQ(intern_key("fresh", 5, &stored)->node, fresh_key);
}

// ---- Nested code in a list-element operation ----------------------------------------------------

// The lookup behind each list operation runs entry code that formats value
// names and follows a reference itself (so operand_scratch, the reference
// register, text_buffer and the heap above change while it runs), and leaves
// the current-instruction pointer on words that are all 2. Each form still
// uses its own mask, shift, descriptor and pushed-cell shift.
TEST_F(TextConversionTest, ListFormsKeepTheirOwnWordsAcrossNestedCode) {
  // Static because the instruction pointer still refers to it after the hook has returned. It is
  // long enough for any operand of the forms tested, and a form that read its words again would
  // find mask, shift and descriptor 2.
  static const int32_t twos[16] = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2};
  int nested_runs = 0;
  // Called after each SetUp, as TearDown removes the hook. The trailer has to be set before
  // run_case assembles the code.
  auto install_lookup = [&] {
    trailer_ = [](Assembler& a) {
      // Formats a name, interns a key and follows a reference, so it overwrites the scratch
      // operands, the reference register and the text work areas that the outer instruction may
      // still depend on.
      a.op("OP_VALUE_NAMES", {0, 0, 1, 4, 0, 2});
      a.op("OP_INTERN_KEY", {0, 2, 3, 0});
      a.op("OP_PUSH_REF_SET", {1, 4, 0, 0, 4});
      a.op("OP_END_CONDITION");
    };
    Lists::on_access = [this, &nested_runs] {
      // The nested run has a frame of its own, so the position and status of the outer frame_ stay
      // as they are.
      RunFrame frame;
      run_code_nested(program_.data(), static_cast<int32_t>(program_.size()), &frame, &kTextOps,
                      trailer_start_);
      // Shows that the nested code really ran and left the register changed. Otherwise the cases
      // could pass without being disturbed at all.
      EXPECT_EQ(static_cast<int32_t>(reference_state.ref_register.words[0]), newer);
      ++nested_runs;
      // Comes after the nested run, which sets the pointer itself, so that the outer instruction
      // resumes with the wrong words in view.
      vm.vm_insn = twos;
    };
  };
  const uint32_t pear = static_cast<uint32_t>(pear_node);
  // Each result depends on the form's own words. In the first case the element 0x3 shifted by 1 is
  // 0x1, which is F-A; with a shift of 2 nothing would be left to name. In the last, a shift other
  // than -64 would put the node outside word 2.
  const std::vector<Case> cases = {
      {"value names of a list element", value_names(1, -2, 0, 1, 1, 1), {}, {}, {}, {"F-A"}},
      {"value names of a default list element", value_names(4, 0, 2, 1, 0, 6), {}, {}, {},
       {"MANGO"}},
      {"referenced list element", ref_value_names(1, 1, 4, 0, 5, 1, 0, 1), {}, {}, {}, {"F-A"}},
      {"referenced default list element", ref_value_names(4, 0, 4, 0, 5, 4, 0, 6), {}, {}, {},
       {"APPLE"}},
      {"key of a list element, shifted", op("OP_INTERN_KEY", {1, -2, 0, -64}), {}, {},
       {S({0, 0, pear})}, {}},
  };
  // The loop of check() written out, because the hook has to go in between SetUp and the run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    install_lookup();
    nested_runs = 0;
    run_case(c.code, c.before, c.strings_before);
    // One instruction asks for its list element once. A second lookup would run the entry code
    // again.
    EXPECT_EQ(nested_runs, 1);
    expect_stacks(c);
  }
}

}  // namespace
}  // namespace codetest

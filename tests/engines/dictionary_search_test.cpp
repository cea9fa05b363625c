// The decision-tree searches of the three dictionary kinds: the walk's node
// kinds, comparisons and backtracking, the four members' own rules, ranking
// and its tie-breaks, the tree lookup cache, the list slots, the entry
// variables, nested searches started by entry code, and walks over
// corrupted trees.
#include "engines/dictionary_search.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engines/variable_store.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/interpreter.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "support/assembler.h"
#include "support/grammar_builder.h"
#include "units/dictionary_units.h"
#include "units/unit_fixture.h"

namespace {

using namespace korv;
using fixture::Bytes;
using fixture::DecisionNodeSpec;
using fixture::DictionaryUnitSpec;
using fixture::Set;

// The unit kind, the step and the two stamps must agree for a load to give status 1, which load()
// asserts; the units below are built for this step with stamp 5000.
constexpr int16_t kStep = 2;
constexpr uint64_t kStepStamp = 1002, kStepStamp2 = 2002;
constexpr int16_t kAttributes = 3;  // 0: a set key, 1: a text key or a node reference, 2: a text

// Set constants used as masks.
constexpr int16_t kMaskAll = 1;
// Row 2 of the mask table that load() builds. Just the low byte of word 0 passes, so a key of
// 0x302 is compared as 0x02.
constexpr int16_t kMaskLowByte = 2;

// The dictionary variables every test unit has: variable 0 (cell and set
// row 1) ranks entries; variable 1 (cell row 2) holds a text with 32 bytes
// of room.
constexpr int32_t kVariableRows = 2;
// One byte more than a 16-byte chunk holds, so the text takes two chunks and the variable gets its
// 32 bytes of room. The write tests fill that room exactly and then go one byte past it.
const Bytes kVariableText = "VARIABLE-ONE-TEXT";  // 17 bytes in chunks 1-2

// The remaining seven words are zero, so two such sets differ only in the word given.
Set word0(uint32_t v) {
  Set s{};
  s[0] = v;
  return s;
}

fixture::Row32 set_row(const Set& s) {
  fixture::Row32 r{};
  for (int w = 0; w < 8; ++w) {
    // The bytes go out lowest first whatever the host's own order is: a word of 0x302 becomes 02
    // 03 00 00.
    for (int b = 0; b < 4; ++b) r[4 * w + b] = static_cast<uint8_t>(s[w] >> (8 * b));
  }
  return r;
}

// A decision-tree unit under construction, with its condition code and
// procedure code sharing one constant pool.
struct Dict {
  DictionaryUnitSpec u;
  fixture::Assembler cond{1};
  // Built on cond's pools, so cond has to be declared, and thereby constructed, before it.
  // Constants pushed by either code land in the same table.
  fixture::Assembler proc{1, cond.pools()};

  // Gives each table a filler row 0, so that row 0 can mean none and the first real row is 1.
  // Tests count on this numbering when they write node, condition and procedure rows as plain
  // numbers.
  explicit Dict(const std::string& name = "TD") {
    u.name = name;
    u.step = kStep;
    u.stamp = 5000;
    u.nodes = {{}};
    u.key_entries = {{}};
    u.key_units = {{}};
    u.text_keys = {{}};
    u.result_entries = {{}};
    u.procedures = {{}};
    // Rows 1 and 2 are kept for the dictionary variables, so the first set added by cell() gets
    // row 3.
    u.entry_sets = {{}, {}, {}};
    u.entry_chunks = {{}};
    const int32_t chunk = u.add_entry_text(kVariableText);
    // A cell is its set row, its first text chunk and its text length. Variable 0 gets chunk 0 and
    // so has no room for a text; variable 1 gets the chunks allocated just above, before those of
    // other cells.
    u.entry_cells = {{}, {0, 0, 0}, {0, chunk, static_cast<int32_t>(kVariableText.size())}};
  }

  // Returns the node's row. The first call makes row 1, where the walk starts, and later calls
  // count up from there, so a child or next of 3 means the third node() call of a test.
  int32_t node(const DecisionNodeSpec& n) {
    u.nodes.push_back(n);
    return static_cast<int32_t>(u.nodes.size()) - 1;
  }
  // What w1 and w2 mean depends on the node that lists the entry: a first result row and a count
  // for a plain match, a child node in w1 for scan, exact and child nodes, and the head of a
  // condition list in w1 for condition nodes. A node names its entries as a range lo to hi, so
  // entries of one node must be added one after the other.
  int32_t set_entry(uint32_t key, int32_t w1, int32_t w2 = 1) {
    u.key_units.push_back(set_row(word0(key)));
    u.key_entries.push_back({static_cast<int32_t>(u.key_units.size()) - 1, w1, w2});
    return static_cast<int32_t>(u.key_entries.size()) - 1;
  }
  // Shares the row numbering of set_entry, since both kinds live in one table; the first word is a
  // text-key row here instead of a key-unit row. The meaning of w1 and w2 is the same.
  int32_t text_entry(const Bytes& key, int32_t w1, int32_t w2 = 1) {
    u.key_entries.push_back({u.add_text_key(key), w1, w2});
    return static_cast<int32_t>(u.key_entries.size()) - 1;
  }
  // Consecutive calls form a condition list, named by the row of its first call. A code other than
  // 0 and -1 is the start of a condition; 0 closes the list with this row's own result and -1
  // closes it without one.
  int32_t result(int32_t code, int32_t first, int32_t count = 1) {
    u.result_entries.push_back({code, first, count});
    return static_cast<int32_t>(u.result_entries.size()) - 1;
  }
  // An entry cell holding a set (0: none) and a text; returns its row.
  int32_t cell(uint32_t set_word0, const Bytes& text = "") {
    int32_t set = 0;
    if (set_word0 != 0) {
      u.entry_sets.push_back(word0(set_word0));
      set = static_cast<int32_t>(u.entry_sets.size()) - 1;
    }
    // An empty text takes no chunk at all, so its cell has chunk 0 and length 0. Cells made by
    // consecutive calls get consecutive rows, which is how a result of a first row and a count
    // covers several of them.
    const int32_t chunk = text.empty() ? 0 : u.add_entry_text(text);
    u.entry_cells.push_back({set, chunk, static_cast<int32_t>(text.size())});
    return static_cast<int32_t>(u.entry_cells.size()) - 1;
  }
  // A condition that is constantly true or false.
  int32_t condition(bool value) {
    // The start address is what a result entry carries as its code, so it is taken before the
    // first instruction is emitted.
    const int32_t at = cond.begin_code();
    cond.push_literal(fixture::truth_cell(value));
    cond.op("OP_END_CONDITION");
    return at;
  }
  // The ranking procedure: dictionary variable 0 := field 0 of the ranked
  // entry. Returns its rule-list entry.
  int32_t copy_field_procedure() {
    const int32_t at = proc.begin_code();
    proc.op("OP_PUSH_CONST", {kMaskAll});  // the store's mask
    // Handle 1 is the entry being ranked and 0 its field. The mask must already be on the stack at
    // this point, below the set, for the masked store to find both.
    proc.op("OP_PUSH_SET", {1, 0, kMaskAll});
    proc.op("OP_STORE_SET_MASKED", {0, 0});
    proc.op("OP_END");
    u.procedures.push_back({0, at, 0});
    // A rule of -1 closes the procedure list. The value returned is the row of the rule before it,
    // which is 1 for the first procedure of a unit.
    u.procedures.push_back({-1, 0, 0});
    return static_cast<int32_t>(u.procedures.size()) - 2;
  }
  static Set all_ones() {
    Set s;
    s.fill(0xFFFFFFFFu);
    return s;
  }
  // Works on a copy, so the builder itself is left unchanged. Call it once all conditions and
  // procedures are assembled, since it takes the code as it stands.
  DictionaryUnitSpec spec() const {
    DictionaryUnitSpec out = u;
    out.condition_code = cond.words();
    out.procedure_code = proc.words();
    // Constants are taken from cond alone: proc shares its pools, and taking them from both would
    // enter each one twice.
    for (const fixture::Cell& c : cond.constant_cells()) out.constant_cells.push_back(c);
    for (const fixture::StringRow& r : cond.string_rows()) out.string_rows.push_back(r);
    return out;
  }
};

// The fields serve different ends by kind. For matching nodes lo and hi bound the key entries and
// first and count are the default result; a range of 1 to 0 is empty. For number nodes lo is the
// ranking order, next the node to go on at, and first the row of the procedure list.
DecisionNodeSpec dn(uint16_t kind, int16_t variable, int16_t mask, int32_t lo, int32_t hi,
                    int32_t next = 0, int32_t first = 0, int32_t count = 0) {
  DecisionNodeSpec n;
  n.kind = kind;
  n.variable = variable;
  n.mask = mask;
  n.lo = lo;
  n.hi = hi;
  n.next = next;
  n.first = first;
  n.count = count;
  return n;
}

struct Result {
  int32_t first, count;
  bool operator==(const Result& o) const {
    // Two results without a match are equal whatever their counts, because a search that finds
    // nothing leaves the count as it was: (-1, 5) equals (-1, 0).
    return first == o.first && (first < 0 || count == o.count);
  }
};
// Lets a failed expectation print the row and count instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << "(" << r.first << ", " << r.count << ")";
}
constexpr Result kNone{-1, 0};

// Analysis keys: class B is the analysis engine's; the tests give the search
// a key class of their own through the analysis entry table.
struct AnalysisKeys {
  // Both maps are keyed by handle * 100 + column, so handle 7 has its set under 700 and its text
  // under 701. Columns must stay below 100 to keep handles apart.
  std::map<int, Set> sets;
  std::map<int, Bytes> texts;
};
AnalysisKeys analysis_keys;
ValueSet analysis_key_set;
// Hands out one shared buffer that the next call overwrites, so a caller may use the set only
// until then. The buffer is cleared first, so a key that was never entered reads as the empty set.
const ValueSet* test_key_set(int handle, int16_t column) {
  analysis_key_set = ValueSet{};
  auto it = analysis_keys.sets.find(handle * 100 + column);
  if (it != analysis_keys.sets.end()) {
    for (int w = 0; w < 8; ++w) analysis_key_set.words[w] = it->second[w];
  }
  return &analysis_key_set;
}
void test_key_text(int handle, int16_t column, int* len, char* dst) {
  auto it = analysis_keys.texts.find(handle * 100 + column);
  *len = 0;
  // A missing text gives length 0 and leaves the destination untouched. A present one is copied
  // without a closing zero byte, so callers must go by the length.
  if (it == analysis_keys.texts.end()) return;
  std::memcpy(dst, it->second.data(), it->second.size());
  *len = static_cast<int>(it->second.size());
}
VariableClassSlots test_analysis_class() {
  // Starting from the absent class gives every slot that is not replaced here the absent
  // behaviour. The list slots are added last, around the finished key readers.
  VariableClassSlots v = absent_variable_class;
  v.get_set = test_key_set;
  v.read_text = test_key_text;
  return with_analysis_list_slots(v);
}
// Has to live as long as the program, because load() registers its address and not a copy.
const CodeOps test_analysis_ops =
    make_code_ops(analysis_entry_condition_reader, test_analysis_class());

class DictionarySearchTest : public unit_test::UnitAreaTest {
 protected:
  DictionarySearchTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}

  // The searches, stores and caches are globals, so each test must leave them empty for the next
  // one. The base class is torn down last, after everything that was loaded on top of it is
  // released.
  void TearDown() override {
    reset_dictionary_search();
    free_dictionary();
    free_variable_store();
    reset_variable_store();
    reset_tree_store();
    reset_node_state();
    reset_interpreter();
    // The buffers point into strings owned by the fixture, which end with the test, so the
    // pointers must not outlive it.
    run.buffers = WorkBuffers{};
    analysis_keys = AnalysisKeys{};
    UnitAreaTest::TearDown();
  }
  // One cache for each kind of dictionary that load() can open; a test fills just one, but all
  // three are released.
  void release_kinds() override {
    free_generation_dictionary_cache();
    free_analysis_dictionary_cache();
    free_tree_dictionary_cache();
  }

  // The standard application with this unit as the tree, analysis or
  // generation dictionary, made current; a tree store with the step's
  // attributes, the interpreter's buffers and the mask constants.
  void load(const Dict& d, int field = fixture::kTreeDictionaryField) {
    // The unit is written into the area of the field asked for, and the loader called below must
    // be the one of that same field. A status of 1 is the only one the test accepts.
    open_app({{field, fixture::decision_dictionary_area({d.spec()})}});
    int16_t status = 0;
    UnitInfo info;
    const std::string name = d.u.name;
    const auto n = static_cast<int16_t>(name.size());
    if (field == fixture::kTreeDictionaryField) load_tree_dictionary(name.data(), n, kStep, &status, &info);
    if (field == fixture::kAnalysisDictionaryField) load_analysis_dictionary(name.data(), n, kStep, &status, &info);
    if (field == fixture::kGenerationDictionaryField) load_generation_dictionary(name.data(), n, kStep, &status, &info);
    ASSERT_EQ(status, 1);

    free_dictionary();  // the masks of an earlier load
    // Row 0 stays empty, row 1 is all ones and row 2 passes just the low byte, which is what
    // kMaskAll and kMaskLowByte index. The table is handed over to the dictionary, so
    // free_dictionary() releases it.
    ValueSet* masks = allocate_of<ValueSet>(3);
    masks[0] = ValueSet{};
    for (int w = 0; w < 8; ++w) masks[1].words[w] = 0xFFFFFFFFu;
    masks[2] = ValueSet{};
    masks[2].words[0] = 0xFF;
    dictionary.set_constants = AreaTable<ValueSet>{masks, 3, true};

    // Each buffer gets four bytes for every character of the longest text, plus 64 bytes to spare:
    // a limit of 1000 characters makes 4064 bytes.
    const size_t m = static_cast<size_t>(tables.max_text_length) * 4 + 64;
    for (auto* b : {&work_, &text_, &aux_, &heap_}) b->assign(m, '\0');
    // Set again on each load, because the assignments above may have moved the strings' memory.
    run.buffers.work_text = work_.data();
    run.buffers.text_buffer = text_.data();
    run.buffers.aux_text_buffer = aux_.data();
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = tables.max_text_length;
    run.step.attribute_count = kAttributes;

    reset_tree_store();
    reset_node_state();
    // The working areas start one page in, so references below the bases belong to fixed slots and
    // nodes made by new_node() lie above them. The bases must stand before the store is set up,
    // and the marks set afterwards start at the same places, so that new nodes begin right at the
    // bases.
    tree_state.node_area_base = kNodeRecordsPerPage;
    tree_state.set_area_base = kTreeSetsPerPage;
    tree_state.chunk_area_base = kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeRecordsPerPage, kTreeSetsPerPage, kStringChunksPerPage, 0);
    reset_interpreter();
    reset_dictionary_search();
    // Comes after the resets, so that class B resolves to the test's own key readers when the
    // search begins.
    set_analysis_entry_condition_ops(&test_analysis_ops);
  }

  // Returns the reference of a new node. A key of 0 and an empty text are not written, so those
  // attributes stay as make_node() leaves them, which the cases use as an absent key.
  static int32_t new_node(uint32_t key = 0, const Bytes& text = "") {
    int32_t reference = 0, out = 0;
    make_node(&out, 0, &reference);
    if (key != 0) get_node_attr_set_for_write(out, 0)->words[0] = key;
    if (!text.empty()) write_node_attr_text(out, 1, static_cast<int>(text.size()), text.data());
    return out;
  }
  // Runs the tree lookup directly, without asking the cache first. The lookup returns nothing
  // itself: it records its result in the cache arrays and leaves the entry's index in
  // tree_lookup_slot, so the slot has to be read after the call.
  static Result tree_lookup_of(int32_t node) {
    dictionary_search.lookup_node = node;
    lookup_tree_dictionary();
    const int16_t e = tree_lookup.tree_lookup_slot;
    return {tree_lookup.tree_lookup_first[e], tree_lookup.tree_lookup_count[e]};
  }
  // Unlike the tree lookup, this search keeps a single result in two globals, which the next
  // lookup overwrites. After a failed search only the first row, -1, has a meaning.
  static Result analysis_lookup_of(int32_t handle) {
    lookup_analysis_dictionary(handle);
    return {dictionary_search.analysis_lookup_first, dictionary_search.analysis_lookup_count};
  }
  static std::string attr_text(int32_t node, int16_t a) {
    // The read gets 256 bytes of room, so this helper suits the short texts of these tests and not
    // texts of any length.
    std::string out(256, '\0');
    int length = 0;
    read_node_attr_text(node, a, &length, out.data());
    out.resize(static_cast<size_t>(length));
    return out;
  }

  std::string work_, text_, aux_, heap_;
};

// ---- The walk, through the tree lookup ------------------------------------------------

struct WalkCase {
  const char* what;
  std::function<void(Dict&)> build;
  uint32_t key;     // attribute 0 of the node looked up
  Bytes text;       // attribute 1
  Result expected;
};

// Builders for the cases: three sorted set entries {1, 2, 4} under a node.
void three_sets(Dict& d, uint16_t kind, int16_t mask, int32_t first = 0, int32_t count = 0) {
  // Rows 1 to 3 of the key entries. The middle entry has count 2 where the others have 1, so that
  // a result of (102, 2) also shows that the count comes from the matching entry.
  const int32_t lo = d.set_entry(1, 101);
  d.set_entry(2, 102, 2);
  const int32_t hi = d.set_entry(4, 104);
  d.node(dn(kind, 0, mask, lo, hi, 0, first, count));
}
// For a text node the mask is a flag word: with DN_PREFIX the key needs only to begin the entry's
// text. The key AB begins ABC and ABD but not the shorter A, so the first of the two, row 202, is
// the result; without the flag nothing equals AB.
void prefix_texts(Dict& d, int16_t mask) {
  const int32_t lo = d.text_entry("A", 201);
  d.text_entry("ABC", 202);
  d.text_entry("ABD", 203);
  const int32_t hi = d.text_entry("B", 204);
  d.node(dn(DN_TEXT, 1, mask, lo, hi));
}

// Result rows such as 102 or 201 lie far past the unit's entry cells. That is fine here, since the
// lookup hands the numbers back and no case reads the cells behind them.
const WalkCase kWalkCases[] = {
    {"a root of kind 0 is an empty dictionary", [](Dict& d) { d.node(dn(DN_END, 0, 0, 0, 0)); },
     2, "", kNone},
    {"a set key matches its entry", [](Dict& d) { three_sets(d, DN_SET, kMaskAll); }, 2, "",
     {102, 2}},
    {"the mask narrows key and entry sets alike",
     [](Dict& d) { three_sets(d, DN_SET, kMaskLowByte); }, 0x302, "", {102, 2}},
    {"no match takes the default", [](Dict& d) { three_sets(d, DN_SET, kMaskAll, 7, 3); }, 8, "",
     {7, 3}},
    {"no match and no default is no result", [](Dict& d) { three_sets(d, DN_SET, kMaskAll); }, 8,
     "", kNone},
    {"a prefix key takes the first entry it begins",
     [](Dict& d) { prefix_texts(d, DN_PREFIX); }, 0, "AB", {202, 1}},
    {"without the prefix mask only the whole text matches",
     [](Dict& d) { prefix_texts(d, 0); }, 0, "AB", kNone},
    {"an equal text matches under the prefix mask too",
     [](Dict& d) { prefix_texts(d, DN_PREFIX); }, 0, "ABD", {203, 1}},
    {"an entry text shorter than the key never matches",
     [](Dict& d) { prefix_texts(d, DN_PREFIX); }, 0, "ABCD", kNone},
    {"an empty key text backtracks without the default",
     [](Dict& d) {
       // The node does have a default, row 9, so no result shows that an empty key skips it. In
       // the analysis search the same kind of key is compared and can match.
       const int32_t e = d.text_entry("A", 201);
       d.node(dn(DN_TEXT, 1, DN_PREFIX, e, e, 0, 9, 1));
     },
     0, "", kNone},
    {"a text child goes on at its child",
     [](Dict& d) {
       // Here w1 is a child node: X leads to node 2 and Y to node 3. Both children have the empty
       // range 1 to 0 and so always give their defaults, 33 and 44, which makes the result tell
       // which path was taken. Later cases use the same device.
       const int32_t lo = d.text_entry("X", 2);
       const int32_t hi = d.text_entry("Y", 3);
       d.node(dn(DN_TEXT_CHILD, 1, 0, lo, hi));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 33, 1));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 44, 1));
     },
     0, "Y", {44, 1}},
    {"a child node without a match goes on at next",
     [](Dict& d) {
       // Z matches nothing, so the walk goes to next, node 3, and gives 44. A result of 33 would
       // mean that it went to the child of X after all.
       const int32_t e = d.text_entry("X", 2);
       d.node(dn(DN_TEXT_CHILD, 1, 0, e, e, 3));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 33, 1));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 44, 1));
     },
     0, "Z", {44, 1}},
    {"an exact set needs every bit of the key",
     [](Dict& d) {
       // The key is 3, bits 0 and 1. The entry 1 shares a bit but lacks the other, so it is passed
       // over, and the entry 3 leads to node 3 with 44.
       const int32_t lo = d.set_entry(1, 2);
       const int32_t hi = d.set_entry(3, 3);
       d.node(dn(DN_SET_EXACT, 0, kMaskAll, lo, hi));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 33, 1));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 44, 1));
     },
     3, "", {44, 1}},
    {"a scan backtracks to its next sharing entry",
     [](Dict& d) {
       // Key 3 shares a bit with the entries 1 and 2 but not with 4. The walk first takes entry 1
       // to node 2, which yields nothing, returns to the scan, passes over entry 4 and takes entry
       // 2 to node 3 with 55.
       const int32_t lo = d.set_entry(1, 2);
       d.set_entry(4, 2);
       const int32_t hi = d.set_entry(2, 3);
       d.node(dn(2, 0, kMaskAll, lo, hi));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0));  // no entries, no default
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 55, 1));
     },
     3, "", {55, 1}},
    {"a scan with no choice left goes on at its next",
     [](Dict& d) {
       // The scan's one choice leads to node 2, which yields nothing. With no further entry to
       // try, the walk uses the scan's next, node 3, and gives 66.
       const int32_t e = d.set_entry(1, 2);
       d.node(dn(2, 0, kMaskAll, e, e, 3));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 66, 1));
     },
     1, "", {66, 1}},
    {"a condition list gives its first true condition's result",
     [](Dict& d) {
       // The list is rows 1 and 2. Its first condition is false, so its result 61 is passed over,
       // and the second is true and gives (62, 2). The key entry points at row 1 through its w1.
       const int32_t c = d.result(d.condition(false), 61, 1);
       d.result(d.condition(true), 62, 2);
       const int32_t e = d.set_entry(2, c);
       d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
     },
     2, "", {62, 2}},
    {"a terminator of code 0 gives its own result",
     [](Dict& d) {
       // No condition holds before the closing row is reached, and code 0 gives that row's result
       // without running anything.
       const int32_t c = d.result(d.condition(false), 61, 1);
       d.result(0, 77, 3);
       const int32_t e = d.set_entry(2, c);
       d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
     },
     2, "", {77, 3}},
    {"a terminator of code -1 ends the search without result",
     [](Dict& d) {
       // The scan's first choice leads to node 2, whose list ends in -1. That ends the whole
       // search and not just this path: going back to the second choice would reach node 3 and
       // give 88.
       const int32_t c = d.result(d.condition(false), 61, 1);
       d.result(-1, 77, 3);
       const int32_t lo = d.set_entry(1, 2);
       const int32_t hi = d.set_entry(1, 3);
       d.node(dn(2, 0, kMaskAll, lo, hi));  // the second choice is never tried
       const int32_t e = d.set_entry(1, c);
       d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
       d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 88, 1));
     },
     1, "", kNone},
    {"a node's default condition list runs when nothing matches",
     [](Dict& d) {
       // The key 4 does not match the entry 2, so the default applies. In a condition node the
       // default's first is the head of a condition list, here row 1, and not a result row.
       const int32_t c = d.result(d.condition(true), 63, 1);
       const int32_t e = d.set_entry(2, 0);
       d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e, 0, c));
     },
     4, "", {63, 1}},
    {"a text condition node compares the text",
     [](Dict& d) {
       const int32_t c = d.result(d.condition(true), 64, 1);
       const int32_t e = d.text_entry("AB", c);
       d.node(dn(DN_TEXT_CONDITION, 1, 0, e, e));
     },
     0, "AB", {64, 1}},
};

class DecisionWalkTest : public DictionarySearchTest, public ::testing::WithParamInterface<WalkCase> {};

// Each case runs as a test of its own with a freshly loaded unit, so no lookup kept from one case
// can answer for another.
TEST_P(DecisionWalkTest, TreeLookupFindsItsResult) {
  Dict d;
  GetParam().build(d);
  load(d);
  const int32_t node = new_node(GetParam().key, GetParam().text);
  EXPECT_EQ(tree_lookup_of(node), GetParam().expected) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Kinds, DecisionWalkTest, ::testing::ValuesIn(kWalkCases));

// ---- Ranking ---------------------------------------------------------------------------

// Three entries of one key whose field 0 holds the values given; a number
// node ranks them at the leaf (or, with at_match, at the DN_SET match).
Dict ranked_dict(uint16_t kind, int32_t order, const std::vector<uint32_t>& values,
                 bool at_match = false) {
  Dict d;
  // Must be assembled before the number node is built, as the node needs the row of the procedure
  // list, which is 1 here.
  const int32_t procedures = d.copy_field_procedure();
  std::vector<int32_t> entries;
  for (size_t i = 0; i < values.size(); ++i) {
    // Entry k owns three cells, one for each attribute, and its first cell carries the ranking
    // value as a set and the name Ek as a text. With the variables in rows 1 and 2, entries 1, 2
    // and 3 start at rows 3, 6 and 9.
    const int32_t row = d.cell(values[i], "E" + std::to_string(i + 1));
    d.cell(0);
    d.cell(0);
    // All entries share key 5, so the key cannot decide between them and the ranking must.
    entries.push_back(d.set_entry(5, row, 3));
  }
  // The order travels in lo, next is node 2, where the entries are, and first is the procedure
  // list that fetches the value from each entry. The value is then read from dictionary variable
  // 0.
  DecisionNodeSpec number = dn(kind, 0, 0, order, 0, 2, procedures);
  d.node(number);
  if (at_match) {
    d.node(dn(DN_SET, 0, kMaskAll, entries.front(), entries.back()));
  } else {
    // A node of kind 0 with a range of entries is a leaf whose entries are all candidates, without
    // comparing keys. With the range 0 to 0 at the root it is an empty dictionary instead.
    d.node(dn(DN_END, 0, 0, entries.front(), entries.back()));
  }
  return d;
}

// Copies the bits unchanged rather than converting the number: 2.5f becomes 0x40200000.
uint32_t float_bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, sizeof v);
  return v;
}

struct RankCase {
  const char* what;
  uint16_t kind;
  int32_t order;
  std::vector<uint32_t> values;
  bool at_match;
  int expected_entry;  // 1-based
};

// In the first case the smallest value is 1, held by entries 2 and 3, and the earlier one wins. In
// the signed case 0xFFFFFFFF counts as -1 and so is smaller than 1; read as unsigned it would be
// the largest.
const RankCase kRankCases[] = {
    {"order 0 keeps the earliest of the smallest", 64, 0, {3, 1, 1}, false, 2},
    {"order 1 keeps the earliest of the largest", 65, 1, {1, 3, 3}, false, 2},
    {"any other order keeps the first", 64, 7, {3, 1, 9}, false, 1},
    {"values are signed integers", 64, 0, {1, 0xFFFFFFFFu, 2}, false, 2},
    {"a float node ranks floats", DN_NUMBER_FLOAT, 0,
     {float_bits(2.5f), float_bits(-0.5f), float_bits(1.5f)}, false, 2},
    {"a match ranks every matching entry", 64, 1, {3, 7, 5}, true, 2},
};

class EntryRankingTest : public DictionarySearchTest, public ::testing::WithParamInterface<RankCase> {};

TEST_P(EntryRankingTest, TreeLookupTakesTheBestEntry) {
  const RankCase& c = GetParam();
  load(ranked_dict(c.kind, c.order, c.values, c.at_match));
  const int32_t node = new_node(5);
  // Row of entry k: the variable rows, then three cells per entry.
  const int32_t row = kVariableRows + 1 + 3 * (c.expected_entry - 1);
  // For entry 2 the expected row is 2 + 1 + 3 * 1 = 6, and the count 3 comes from the entry's
  // second word.
  EXPECT_EQ(tree_lookup_of(node), (Result{row, 3})) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Orders, EntryRankingTest, ::testing::ValuesIn(kRankCases));

TEST_F(DictionarySearchTest, RankingByADoubleReadsEightBytesOfTheShiftedVariable) {
  // The value sits in words 2-3 of the variable's set; a shift of 64 brings
  // it to bit 0.
  Dict d;
  const int32_t at = d.proc.begin_code();
  d.proc.op("OP_PUSH_CONST", {kMaskAll});
  d.proc.op("OP_PUSH_SET", {1, 0, kMaskAll});
  d.proc.op("OP_STORE_SET_MASKED", {0, 0});
  d.proc.op("OP_END");
  d.u.procedures.push_back({0, at, 0});
  d.u.procedures.push_back({-1, 0, 0});
  std::vector<int32_t> entries;
  for (double v : {4.25, -8.5, 1.0}) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Set s{};
    // The low half of the double goes into word 2 and the high half into word 3, which are bits 64
    // to 127 of the set.
    s[2] = static_cast<uint32_t>(bits);
    s[3] = static_cast<uint32_t>(bits >> 32);
    d.u.entry_sets.push_back(s);
    // Pushed by hand because cell() can fill only word 0 of a set. Each entry has just one cell
    // here, so the three entries lie in rows 3, 4 and 5.
    d.u.entry_cells.push_back({static_cast<int32_t>(d.u.entry_sets.size()) - 1, 0, 0});
    entries.push_back(d.set_entry(5, static_cast<int32_t>(d.u.entry_cells.size()) - 1, 1));
  }
  DecisionNodeSpec number = dn(DN_NUMBER_DOUBLE, 0, 0, 0, 0, 2, 1);
  // A shift of 64 bits skips words 0 and 1, which are zero in all three sets. Without it every
  // entry would rank as 0 and the first would win.
  number.shift = 64;
  d.node(number);
  d.node(dn(DN_END, 0, 0, entries.front(), entries.back()));
  load(d);
  // Order 0 takes the smallest value, -8.5, which belongs to the second entry and so to row 4.
  EXPECT_EQ(tree_lookup_of(new_node(5)).first, kVariableRows + 2);
}

// ---- The analysis lookup -------------------------------------------------------------------

TEST_F(DictionarySearchTest, AnalysisLookupFollowsItsOwnRules) {
  struct Case {
    const char* what;
    std::function<void(Dict&)> build;
    Set key;
    Bytes text;
    Result expected;
  };
  const Case cases[] = {
      {"an empty key text compares like any text",
       [](Dict& d) {
         // An empty text begins every text, so under the prefix flag the first entry, row 11,
         // matches. The tree search gives no result for an empty key.
         const int32_t lo = d.text_entry("AB", 11);
         const int32_t hi = d.text_entry("C", 12);
         d.node(dn(DN_TEXT, 1, DN_PREFIX, lo, hi));
       },
       {}, "", {11, 1}},
      {"kind 12 is a scan node",
       [](Dict& d) {
         // The constant is the tree search's text condition kind, yet here its entries are sets
         // and w1 is a child. Key 2 shares a bit with entry 6, so the walk goes on at node 2 and
         // gives (13, 2).
         const int32_t e = d.set_entry(6, 2);
         d.node(dn(DN_TEXT_CONDITION, 0, kMaskAll, e, e));
         d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 13, 2));
       },
       word0(2), "", {13, 2}},
      {"past a number node the leaf gives its first entry",
       [](Dict& d) {
         // Nothing is ranked in this search and no key is compared at the leaf: the key is empty,
         // and the first entry's words (14, 4) come back as they are.
         const int32_t lo = d.set_entry(1, 14, 4);
         const int32_t hi = d.set_entry(1, 15, 5);
         d.node(dn(64, 0, 0, 0, 0, 2));
         d.node(dn(DN_END, 0, 0, lo, hi));
       },
       {}, "", {14, 4}},
      {"past a number node a condition match gives its words unrun",
       [](Dict& d) {
         // The condition is false and would have led to no result if it had been run. Instead the
         // entry's own words are returned: w1, which is condition row 1, and w2, which is 6.
         const int32_t c = d.result(d.condition(false), 99, 1);
         const int32_t e = d.set_entry(2, c, 6);
         d.node(dn(64, 0, 0, 0, 0, 2));
         d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
       },
       word0(2), "", {1, 6}},  // word 1: the first condition entry
      {"a terminator of code -1 is no result",
       [](Dict& d) {
         const int32_t c = d.result(-1, 99, 1);
         const int32_t e = d.set_entry(2, c);
         d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
       },
       word0(2), "", kNone},
  };
  for (const Case& c : cases) {
    Dict d("AD");
    c.build(d);
    load(d, fixture::kAnalysisDictionaryField);
    // Handle 7, columns 0 and 1: the set and the text that the nodes' variable numbers ask for.
    analysis_keys.sets[7 * 100 + 0] = c.key;
    analysis_keys.texts[7 * 100 + 1] = c.text;
    // No expected result has a count of 5, so finding it afterwards proves that a failed lookup
    // left the count alone.
    dictionary_search.analysis_lookup_count = 5;
    EXPECT_EQ(analysis_lookup_of(7), c.expected) << c.what;
    if (c.expected.first < 0) {
      // Without a result the count keeps its value.
      EXPECT_EQ(dictionary_search.analysis_lookup_count, 5) << c.what;
    }
  }
}

TEST_F(DictionarySearchTest, AnalysisListElementsSearchAgainForEveryRequest) {
  Dict d("AD");
  const int32_t row = d.cell(0x21, "FIRST");
  d.cell(0, "SECOND-TEXT");
  const int32_t e = d.set_entry(2, row, 2);
  d.node(dn(DN_SET, 0, kMaskAll, e, e));
  load(d, fixture::kAnalysisDictionaryField);
  // Column 0 of handle 3. The requests below pass the handle, and each one runs the whole search
  // again before it picks its element.
  analysis_keys.sets[300] = word0(2);

  EXPECT_EQ(get_list_element_set_b(3, 0)->words[0], 0x21u);
  EXPECT_EQ(get_list_element_set_b(3, 1)->words[0], 0u);
  int length = -1;
  // Element 1 is the cell after the first result row, and the number is the byte length of its
  // text, 11 for SECOND-TEXT.
  get_list_element_number_b(3, 1, &length);
  EXPECT_EQ(length, 11);
  get_list_element_number_b(3, 2, &length);  // beyond the count
  EXPECT_EQ(length, 0);
  get_list_element_number_b(3, -1, &length);  // a negative element is none
  EXPECT_EQ(length, 0);
  // The key changes: the next request sees the new result.
  analysis_keys.sets[300] = word0(9);
  get_list_element_number_b(3, 1, &length);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(dictionary_search.analysis_lookup_first, -1);
}

// ---- The generation search -------------------------------------------------------------------

class GenerationSearchTest : public DictionarySearchTest {
 protected:
  // Loads the unit as the generation dictionary, and a frame whose node
  // variables are a node's attributes.
  void load_generation(const Dict& d, uint32_t key) {
    // The unit and the tree store must be in place first, since the node made for the frame lives
    // in that store.
    load(d, fixture::kGenerationDictionaryField);
    ASSERT_EQ(init_variable_store(), 1);
    variable_store.frame_depth = 0;
    // This search takes its keys from the current frame and not from a node reference, so the
    // node's attributes are copied into frame 0 before the lookup.
    copy_node_into_frame(new_node(key));
    variable_store.frame_context.template_row = -1;
  }
  // Reads back the rows that a search pushed, oldest first, by moving the depth to each frame and
  // loading its record. The depth is restored at the end, but frame_context then holds the last
  // record loaded. A depth of 0 gives an empty list.
  static std::vector<int32_t> frame_rows() {
    std::vector<int32_t> rows;
    const int32_t depth = variable_store.frame_depth;
    for (int32_t i = 0; i < depth; ++i) {
      variable_store.frame_depth = i;
      load_frame_record();
      rows.push_back(variable_store.frame_context.template_row);
    }
    variable_store.frame_depth = depth;
    return rows;
  }
};

// Scan nodes 1 .. n, each meeting two entries: the first leads to the next
// scan (the last one to a result of row 1000), the second to a result of
// row 100 + k. The rows after 1000 are reached only by going back to kept
// scan choices, innermost first.
constexpr int32_t kDeepScans = 70;
// With n = 3, nodes 1 to 3 are the scans, node 4 gives row 1000 and nodes 5 to 7 give rows 101 to
// 103. Scan 1 therefore has node 5 as its second choice, n + 1 + k. Every entry has key 1, so the
// test's key 3 meets both choices of each scan.
void nested_scans(Dict& d, int32_t n) {
  for (int32_t k = 1; k <= n; ++k) {
    const int32_t lo = d.set_entry(1, k < n ? k + 1 : n + 1);
    const int32_t hi = d.set_entry(1, n + 1 + k);
    d.node(dn(2, 0, kMaskAll, lo, hi));
  }
  d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 1000, 1));
  for (int32_t k = 1; k <= n; ++k) d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 100 + k, 1));
}
// The first path runs through all scans to row 1000, then the innermost choice is taken up first:
// for n = 3 the rows are 1000, 103, 102, 101.
std::vector<int32_t> deep_scan_rows(int32_t n) {
  std::vector<int32_t> rows = {1000};
  for (int32_t k = n; k >= 1; --k) rows.push_back(100 + k);
  return rows;
}

TEST_F(GenerationSearchTest, EveryMatchOnEveryPathPushesAFrame) {
  struct Case {
    const char* what;
    std::function<void(Dict&)> build;
    std::vector<int32_t> rows;
  };
  const Case cases[] = {
      {"an empty dictionary pushes nothing", [](Dict& d) { d.node(dn(DN_END, 0, 0, 0, 0)); }, {}},
      {"entries on two paths, in the order found",
       [](Dict& d) {
         // Key 3 shares a bit with both entries. A tree lookup would stop at row 11; this search
         // goes back to the scan after a result and finds row 12 as well.
         const int32_t lo = d.set_entry(1, 2);
         const int32_t hi = d.set_entry(2, 3);
         d.node(dn(2, 0, kMaskAll, lo, hi));
         d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 11, 1));
         d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 12, 1));
       },
       {11, 12}},
      {"every matching entry of a node",
       [](Dict& d) {
         // At a plain set node the entry 1 does not match key 3, although they share a bit, so row
         // 21 is missing from the result. Both entries with key 3 give a frame.
         const int32_t lo = d.set_entry(1, 21);
         d.set_entry(3, 22);
         const int32_t hi = d.set_entry(3, 23);
         d.node(dn(DN_SET, 0, kMaskAll, lo, hi));
       },
       {22, 23}},
      {"each condition list's result; a -1 terminator none",
       [](Dict& d) {
         // Each of the three matching entries has its own list. The first falls through to its
         // closing row and gives 32, the second closes with -1 and gives nothing, and the third is
         // true at once and gives 35. The -1 ends that one list and not the search.
         const int32_t c1 = d.result(d.condition(false), 31);
         d.result(0, 32);
         const int32_t c2 = d.result(d.condition(false), 33);
         d.result(-1, 34);
         const int32_t c3 = d.result(d.condition(true), 35);
         const int32_t lo = d.set_entry(3, c1);
         d.set_entry(3, c2);
         const int32_t hi = d.set_entry(3, c3);
         d.node(dn(DN_SET_CONDITION, 0, kMaskAll, lo, hi));
       },
       {32, 35}},
      {"kind 12 is a scan node, and a number node passes on",
       [](Dict& d) {
         // The scan leads to node 2, a number node, which is passed without ranking to its next,
         // node 3. That node gives row 41.
         const int32_t e = d.set_entry(1, 2);
         d.node(dn(DN_TEXT_CONDITION, 0, kMaskAll, e, e));
         d.node(dn(64, 0, 0, 0, 0, 3));
         d.node(dn(DN_SET, 0, kMaskAll, 1, 0, 0, 41, 1));
       },
       {41}},
      {"scans nested deeper than a search keeps in itself lose no path",
       [](Dict& d) { nested_scans(d, kDeepScans); }, deep_scan_rows(kDeepScans)},
  };
  // Each case loads its own unit and starts from frame depth 0, so the frames read back are those
  // of this search alone.
  for (const Case& c : cases) {
    Dict d("GD");
    c.build(d);
    load_generation(d, 3);
    lookup_generation_dictionary();
    EXPECT_EQ(frame_rows(), c.rows) << c.what;
  }
}

// Scan choices past what a search keeps in itself need memory: when it is
// exhausted the run ends with the generation store's message.
using GenerationSearchDeathTest = GenerationSearchTest;
TEST_F(GenerationSearchDeathTest, DeepScansWithoutMemoryEndTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process. The allocation failure is switched on after loading, which
  // needs memory itself, and the closing exit with 0 is reached only if the lookup returns, which
  // then fails the test by its exit code.
  EXPECT_EXIT(
      {
        Dict d("GD");
        nested_scans(d, kDeepScans);
        load_generation(d, 3);
        set_allocation_failure(1);
        lookup_generation_dictionary();
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "187");
}

// ---- The index query -----------------------------------------------------------------------

class DictionaryIndexQueryTest : public DictionarySearchTest {
 protected:
  // Runs the query on a fresh write sequence; the nodes it appended (the
  // -1 after each is checked).
  std::vector<int32_t> query(int32_t node, int16_t best_count, int32_t* written) {
    // The sequence must be selected and its rewrite begun before the query runs, since the query
    // appends at the write cursor.
    select_sequence(0, 0);
    begin_sequence_rewrite(0);
    run_index_query(node, written, best_count);
    std::vector<int32_t> made;
    // The end is noted before the sequence is selected again for reading from its start. Values
    // come in pairs of a node and a -1, hence the step of 2.
    const int32_t end = get_sequence_write_cursor();
    select_sequence(0, 0);
    for (int32_t i = 0; i < end; i += 2) {
      read_sequence_value();
      made.push_back(tree_state.value_register);
      read_sequence_value();
      EXPECT_EQ(tree_state.value_register, -1);
    }
    return made;
  }
  std::vector<std::string> texts_of(const std::vector<int32_t>& nodes) {
    std::vector<std::string> out;
    for (int32_t n : nodes) out.push_back(attr_text(n, 0));
    return out;
  }
};

TEST_F(DictionaryIndexQueryTest, EveryMatchBecomesANodeFilledFromItsCells) {
  Dict d;
  // Three consecutive cells fill the three attributes of a made node in order. The key entries
  // carry count 1, so it is the attribute count and not the entry's count that decides how many
  // cells are used.
  const int32_t r1 = d.cell(0x11, "ONE");
  d.cell(0x12);
  d.cell(0, "THIRD");
  const int32_t r2 = d.cell(0, "TWO");
  d.cell(0);
  d.cell(0);
  const int32_t lo = d.set_entry(1, r1);
  const int32_t hi = d.set_entry(1, r2);
  d.node(dn(DN_SET, 0, kMaskAll, lo, hi));
  load(d);
  const int32_t node = new_node(1);
  // The query adds to this counter rather than setting it: two nodes with a -1 after each make
  // four values, so 10 becomes 14.
  int32_t written = 10;
  const std::vector<int32_t> made = query(node, 0, &written);
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(written, 14);
  EXPECT_EQ(texts_of(made), (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_EQ(get_node_attr_set(made[0], 0)->words[0], 0x11u);
  EXPECT_EQ(get_node_attr_set(made[0], 1)->words[0], 0x12u);
  EXPECT_EQ(attr_text(made[0], 2), "THIRD");
  EXPECT_EQ(get_node_attr_set(made[1], 0)->words[0], 0u);
}

TEST_F(DictionaryIndexQueryTest, NothingIsAppendedFromAnEmptyDictionary) {
  Dict d;
  d.node(dn(DN_END, 0, 0, 0, 0));
  load(d);
  // A start value other than 0 shows that an empty dictionary leaves the counter alone and does
  // not clear it.
  int32_t written = 6;
  EXPECT_TRUE(query(new_node(1), 3, &written).empty());
  EXPECT_EQ(written, 6);
}

TEST_F(DictionaryIndexQueryTest, EveryConditionThatHoldsMakesANodeAndTheTerminatorNone) {
  Dict d;
  const int32_t a = d.cell(0, "A");
  d.cell(0);
  d.cell(0);
  const int32_t b = d.cell(0, "B");
  d.cell(0);
  d.cell(0);
  // The tree lookup would stop at the first condition that holds, while the query goes through the
  // whole list. The true rows give A and B, the false row gives nothing, and the closing row,
  // which a lookup would use as a fallback, would show up as one more A.
  const int32_t c = d.result(d.condition(true), a);
  d.result(d.condition(false), a);
  d.result(d.condition(true), b);
  d.result(0, a);
  const int32_t e = d.text_entry("KEY", c);
  d.node(dn(DN_TEXT_CONDITION, 1, 0, e, e));
  load(d);
  int32_t written = 0;
  EXPECT_EQ(texts_of(query(new_node(0, "KEY"), 0, &written)),
            (std::vector<std::string>{"A", "B"}));
}

TEST_F(DictionaryIndexQueryTest, RankedEntriesMakeTheBestNodesFirst) {
  struct Case {
    int16_t best_count;
    int32_t order;
    std::vector<std::string> texts;
  };
  // The values are 3, 1 and 1. Under order 0 the two ones lead, E3 before E2, and then comes E1. A
  // tie goes to the later entry here, whereas the tree lookup keeps the earlier one. With order 1
  // the 3 of E1 leads and the tie follows in the same way.
  const Case cases[] = {
      {2, 0, {"E3", "E2"}},        // equal values: the later entry first
      {0, 0, {"E3"}},              // at least one
      {5, 0, {"E3", "E2", "E1"}},  // fewer entries than asked for
      {2, 1, {"E1", "E3"}},        // largest first
      {3, 9, {"E1", "E3", "E2"}},  // any other order sorts descending
  };
  for (const Case& c : cases) {
    // The unit is loaded again for each case, which also starts the tree store afresh, so the
    // nodes made by one query do not remain for the next.
    load(ranked_dict(64, c.order, {3, 1, 1}));
    int32_t written = 0;
    const std::vector<int32_t> made = query(new_node(5), c.best_count, &written);
    // The entry texts are the field-0 cells' texts; the made node's
    // attribute 0 holds the entry's first cell.
    EXPECT_EQ(texts_of(made), c.texts) << "best " << c.best_count << " order " << c.order;
    EXPECT_EQ(written, static_cast<int32_t>(2 * c.texts.size()));
  }
}

TEST_F(DictionaryIndexQueryTest, TheQueriedNodeIsTheEntryCodesNodeAndIsGivenBackAfterwards) {
  // The procedure copies attribute 2 of the node (class C handle 2) into
  // dictionary variable 0, which ranks: entries rank equal, so the last
  // made comes first whatever their cells say.
  Dict d;
  const int32_t at = d.proc.begin_code();
  d.proc.op("OP_PUSH_CONST", {kMaskAll});
  // Handle 2 is the node being searched for and 0 the attribute, so it is the node's own key set,
  // 5, that goes into dictionary variable 0.
  d.proc.op("OP_PUSH_SET", {2, 0, kMaskAll});
  d.proc.op("OP_STORE_SET_MASKED", {0, 0});
  d.proc.op("OP_END");
  d.u.procedures.push_back({0, at, 0});
  d.u.procedures.push_back({-1, 0, 0});
  const int32_t r = d.cell(0, "X");
  d.cell(0);
  d.cell(0);
  const int32_t e = d.set_entry(5, r);
  d.node(dn(64, 0, 0, 0, 0, 2, 1));
  d.node(dn(DN_END, 0, 0, e, e));
  load(d);
  const int32_t node = new_node(5);
  // A marker that is no node of this test. The query has to put its own node in this place while
  // the procedure runs and restore the marker when it is done.
  dictionary_search.lookup_node = 12345;
  int32_t written = 0;
  query(node, 1, &written);
  // Set row 1 belongs to dictionary variable 0. The value 5 can only have come from the queried
  // node, because the entry's cell has no set.
  EXPECT_EQ(dictionary_units.tree.entry_sets.at(1)->words[0], 5u);
  EXPECT_EQ(dictionary_search.lookup_node, 12345);
}

// ---- The tree lookup cache -------------------------------------------------------------------

class TreeLookupCacheTest : public DictionarySearchTest {
 protected:
  // A dictionary whose result for a node is the row named by its key.
  void SetUp() override {
    // The two results differ in the set of their first cell, 0x51 for key 1 and 0x52 for key 2. A
    // single set read therefore tells which key a lookup saw, and so whether it was run again or
    // answered from the cache.
    Dict d;
    const int32_t r1 = d.cell(0x51, "R1");
    const int32_t r2 = d.cell(0x52, "R2");
    const int32_t lo = d.set_entry(1, r1);
    const int32_t hi = d.set_entry(2, r2);
    d.node(dn(DN_SET, 0, kMaskAll, lo, hi));
    load(d);
  }
  // Goes through the list slot, which asks the cache first; tree_lookup_of() would force a search
  // each time.
  static uint32_t request(int32_t node) { return get_list_element_set_cd(node, 0)->words[0]; }
  static std::vector<int32_t> cached_nodes() {
    std::vector<int32_t> out;
    // The fill is the index of the last entry in use and not a count: -1 means empty and 15 means
    // that all 16 entries are taken.
    for (int e = 0; e <= tree_lookup.tree_lookup_cache_fill; ++e) {
      out.push_back(tree_lookup.tree_lookup_cache[e]);
    }
    return out;
  }
};

TEST_F(TreeLookupCacheTest, FullCacheReplacesEntriesInRotation) {
  // A reference that none of these tests makes, so no requested node is the one being rewritten
  // and normal caching applies. The value -1 would keep results from staying in the cache.
  tree_lookup.rewrite_target_node = 999999;
  std::vector<int32_t> nodes;
  // Sixteen nodes fill the cache, sixteen more replace each entry once, and the 33rd shows the
  // rotation starting over at entry 0.
  for (int i = 0; i < 33; ++i) nodes.push_back(new_node(1));
  for (int i = 0; i < 16; ++i) request(nodes[i]);
  ASSERT_EQ(tree_lookup.tree_lookup_cache_fill, 15);
  // The 17th goes to entry 0, then 1 ... 15, then 0 again.
  for (int i = 16; i < 33; ++i) {
    request(nodes[i]);
    const int expected_entry = (i - 16) % 16;
    EXPECT_EQ(tree_lookup.tree_lookup_slot, expected_entry) << i;
    EXPECT_EQ(tree_lookup.tree_lookup_cache[expected_entry], nodes[i]) << i;
  }
  EXPECT_EQ(tree_lookup.tree_lookup_cache_fill, 15);
}

TEST_F(TreeLookupCacheTest, CachedResultsServeUntilTheRewriteTargetAsksAgain) {
  tree_lookup.rewrite_target_node = 999999;
  const int32_t a = new_node(1);
  const int32_t b = new_node(1);
  EXPECT_EQ(request(a), 0x51u);
  EXPECT_EQ(request(b), 0x51u);
  // Changing the keys behind the cache's back makes a fresh search give 0x52, so an answer of 0x51
  // must be a kept one.
  get_node_attr_set_for_write(a, 0)->words[0] = 2;
  get_node_attr_set_for_write(b, 0)->words[0] = 2;
  EXPECT_EQ(request(a), 0x51u);  // the cached result is not recomputed
  EXPECT_EQ(cached_nodes(), (std::vector<int32_t>{a, b}));
  // The node the rewrite builds is looked up afresh and leaves the cache.
  tree_lookup.rewrite_target_node = b;
  EXPECT_EQ(request(b), 0x52u);
  EXPECT_EQ(cached_nodes(), (std::vector<int32_t>{a}));
  // Handle -2 asks for the result of the latest lookup without naming a node. It still answers
  // after that lookup's entry has left the cache.
  EXPECT_EQ(get_list_element_set_cd(-2, 0)->words[0], 0x52u);  // still the previous result
  EXPECT_EQ(request(a), 0x51u);
}

TEST_F(TreeLookupCacheTest, NothingStaysFindableWhileNewNodesAreMade) {
  // With -1 as the rewrite target a result is recorded for immediate use but cannot be found
  // again, so the second request for the same node runs the search anew.
  tree_lookup.rewrite_target_node = -1;
  const int32_t a = new_node(1);
  EXPECT_EQ(request(a), 0x51u);
  EXPECT_TRUE(cached_nodes().empty());
  EXPECT_EQ(get_list_element_set_cd(-2, 0)->words[0], 0x51u);
  get_node_attr_set_for_write(a, 0)->words[0] = 2;
  EXPECT_EQ(request(a), 0x52u);
}

TEST_F(TreeLookupCacheTest, TheRewriteTargetLeavesAFullCacheAtTheEntryItWasGiven) {
  std::vector<int32_t> nodes;
  // Sixteen to fill the cache, one to move the rotation on to entry 1, and one to act as the
  // rewrite target.
  for (int i = 0; i < 18; ++i) nodes.push_back(new_node(1));
  tree_lookup.rewrite_target_node = 999999;
  for (int i = 0; i < 17; ++i) request(nodes[i]);  // the 17th replaced entry 0
  // The target is recorded at entry 1 and taken out again: entry 15 moves
  // into entry 1, and the target is found nowhere.
  tree_lookup.rewrite_target_node = nodes[17];
  // The target gets key 2 so that its result, 0x52, differs from that of the nodes already cached.
  get_node_attr_set_for_write(nodes[17], 0)->words[0] = 2;
  EXPECT_EQ(request(nodes[17]), 0x52u);
  const std::vector<int32_t> cached = cached_nodes();
  EXPECT_EQ(cached.size(), 15u);
  EXPECT_EQ(std::count(cached.begin(), cached.end(), nodes[17]), 0);
  // Entry 1 held the second node until the target replaced it, so that node is gone as well: 16
  // entries less the removed one leave 15.
  EXPECT_EQ(cached[1], nodes[15]);
  EXPECT_EQ(get_list_element_set_cd(-2, 0)->words[0], 0x52u);
}

TEST_F(TreeLookupCacheTest, ResetEmptiesTheCacheAndThePreviousResult) {
  tree_lookup.rewrite_target_node = 999999;
  request(new_node(1));
  reset_tree_lookup_cache();
  EXPECT_TRUE(cached_nodes().empty());
  // The latest result is cleared along with the entries, so handle -2 gives an empty set and a
  // length of 0 instead of the result of the request above.
  EXPECT_EQ(get_list_element_set_cd(-2, 0)->words[0], 0u);
  int length = -1;
  get_list_element_number_cd(-2, 0, &length);
  EXPECT_EQ(length, 0);
}

TEST_F(TreeLookupCacheTest, FixedSlotNodesAreAlwaysLookedUpAfresh) {
  tree_lookup.rewrite_target_node = 999999;
  const int32_t fixed = kAttributes + 1;  // fixed slot 1, below the working-area base
  request(fixed);
  request(fixed);
  // Both requests leave an entry of their own, so the same reference occupies entries 0 and 1 and
  // the fill, an index, is 1.
  EXPECT_EQ(tree_lookup.tree_lookup_cache_fill, 1);
}

TEST_F(TreeLookupCacheTest, PinningRedirectsTheCachedEntry) {
  tree_lookup.rewrite_target_node = 999999;
  const int32_t a = new_node(1);
  request(a);
  // The entry is renamed in place from the old reference to 8; there is still just one entry
  // afterwards and the old reference is no longer found.
  redirect_tree_lookup_entry(a, 8);
  EXPECT_EQ(cached_nodes(), (std::vector<int32_t>{8}));
}

// A text that a dictionary variable cannot hold whole (longer than the room
// up to the next entry cell's text, or for a variable with no chunk) ends
// the run with the units' no-memory message instead of being cut or lost.
using EntryVariableDeathTest = DictionarySearchTest;
TEST_F(EntryVariableDeathTest, ATextThatDoesNotFitEndsTheRun) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Variable 1 has 32 bytes before the text of NEXT-CELL begins, so 33 is the shortest text that
  // does not fit. Variable 0 has chunk 0, so even three bytes have no place to go.
  struct Case {
    const char* what;
    int16_t variable;
    int length;
  } cases[] = {{"past the next cell's text", 1, 33}, {"a variable with no chunk", 0, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The block runs in a child process. If the write returned, the exit with 0 would be reached
    // and the expected code 255 would not be met.
    EXPECT_EXIT(
        {
          Dict d;
          d.cell(0, "NEXT-CELL");
          d.node(dn(DN_END, 0, 0, 0, 0));
          load(d);
          const Bytes t(static_cast<size_t>(c.length), 'L');
          write_var_text_c(0, c.variable, c.length, t.data());
          std::exit(0);
        },
        ::testing::ExitedWithCode(255), "94");
  }
}

// ---- List elements ---------------------------------------------------------------------------

TEST_F(DictionarySearchTest, TreeListElementsAnswerFromTheirCells) {
  Dict d;
  // The explicit length is needed because the bytes contain zeros; without it the text would end
  // after the first byte.
  const Bytes numbers("\x01\x00\x02\x00\x03\x00", 6);  // three int16 elements
  const int32_t row = d.cell(0x61, numbers);
  d.cell(0, "TEXT-OF-ELEMENT-1");
  // The result starts at row 3 and claims three rows, but the cell table ends at row 4. Element 2
  // is thus within the count and still has no cell.
  const int32_t e = d.set_entry(1, row, 3);  // a count past the cell table's end
  d.node(dn(DN_SET, 0, kMaskAll, e, e));
  load(d);
  tree_lookup.rewrite_target_node = 999999;
  const int32_t node = new_node(1);

  EXPECT_EQ(get_list_element_set_cd(node, 0)->words[0], 0x61u);
  int length = -1;
  std::string text(64, '\0');
  read_list_element_text_cd(node, 1, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), "TEXT-OF-ELEMENT-1");
  get_list_element_char_count_cd(node, 1, &length);
  EXPECT_EQ(length, 17);
  // Three ways to be absent: before the first element, within the count but past the cell table,
  // and past the count itself.
  for (int16_t absent : {-1, 2, 3}) {
    get_list_element_number_cd(node, absent, &length);
    EXPECT_EQ(length, 0) << absent;
    EXPECT_EQ(get_list_element_set_cd(node, absent)->words[0], 0u) << absent;
  }
  // Every element that lies wholly inside the text is read, the last one
  // too; one that runs past the text's end reads as zero.
  ValueCell cell;
  // Index 0 as a 32-bit value covers the bytes 01 00 02 00 and gives 0x20001. Index 1 would need
  // bytes 4 to 7 of a text of 6 and reads as zero. Type 9 is no known type and reads as zero too.
  struct { int16_t index, type; int32_t value; } elements[] = {
      {0, NUM_TYPE_INT16, 1}, {1, NUM_TYPE_INT16, 2}, {2, NUM_TYPE_INT16, 3},
      {3, NUM_TYPE_INT16, 0}, {-1, NUM_TYPE_INT16, 0}, {0, NUM_TYPE_INT32, 0x20001},
      {1, NUM_TYPE_INT32, 0}, {0, 9, 0}};
  for (const auto& el : elements) {
    // Filled with a non-zero pattern first, so that an expected zero proves that the read wrote it
    // and did not just leave the cell alone.
    std::memset(cell.bytes, 0xEE, sizeof cell.bytes);
    read_list_element_cell_cd(node, &cell, 0, el.index, el.type);
    int32_t v = 0;
    std::memcpy(&v, cell.bytes, el.type == NUM_TYPE_INT16 ? 2 : 4);
    EXPECT_EQ(v, el.value) << el.index << " type " << el.type;
  }
}

// ---- Entry variables -------------------------------------------------------------------------

TEST_F(DictionarySearchTest, EntryVariablesReadTheirThreeObjects) {
  Dict d;
  d.u.entry_sets[1] = word0(0x71);  // dictionary variable 0's set
  const int32_t row = d.cell(0x72, "FIELD-ZERO");
  d.node(dn(DN_END, 0, 0, 0, 0));
  load(d);
  const int32_t node = new_node(0x73, "NODE-TEXT");
  // A search sets these two itself before it runs entry code; here they are set by hand so that
  // the variables can be read without one.
  dictionary_search.lookup_node = node;
  dictionary_search.current_entry_row = row;

  // The first argument picks the object: 0 the dictionary variables, 1 the cells from the current
  // entry row on, 2 the attributes of the node being looked up. Other handles, such as 3 and 9
  // below, give an empty set or a length of 0.
  EXPECT_EQ(get_var_set_c(0, 0)->words[0], 0x71u);
  EXPECT_EQ(get_var_set_c(1, 0)->words[0], 0x72u);
  EXPECT_EQ(get_var_set_c(2, 0)->words[0], 0x73u);
  EXPECT_EQ(get_var_set_c(3, 0)->words[0], 0u);
  std::string text(64, '\0');
  int length = -1;
  read_var_text_c(0, 1, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), kVariableText);
  read_var_text_c(1, 0, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), "FIELD-ZERO");
  read_var_text_c(2, 1, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), "NODE-TEXT");
  get_var_text_length_c(1, 0, &length);
  EXPECT_EQ(length, 10);
  get_var_text_char_count_c(0, 1, &length);
  EXPECT_EQ(length, static_cast<int>(kVariableText.size()));
  read_var_text_c(9, 0, &length, text.data());
  EXPECT_EQ(length, 0);
}

TEST_F(DictionarySearchTest, EntryVariableWritesChangeOnlyTheDictionaryVariables) {
  Dict d;
  d.cell(0, "NEXT-CELL");  // starts right after variable 1's room
  d.node(dn(DN_END, 0, 0, 0, 0));
  load(d);
  // Row 3 is the first cell after the two variables, the one that holds NEXT-CELL.
  dictionary_search.current_entry_row = 3;
  dictionary_search.lookup_node = new_node(0, "NODE");

  get_var_set_for_write_c(0, 0)->words[0] = 0x81;
  EXPECT_EQ(dictionary_units.tree.entry_sets.at(1)->words[0], 0x81u);
  // The caller still gets a set it can write to, so it needs no check of its own, but the value
  // never reaches the entry: reading the same variable back gives 0.
  get_var_set_for_write_c(1, 0)->words[0] = 0x82;  // a scratch set
  EXPECT_EQ(get_var_set_c(1, 0)->words[0], 0u);

  write_var_text_c(1, 0, 3, "NEW");
  write_var_text_c(2, 1, 3, "NEW");
  std::string text(64, '\0');
  int length = -1;
  read_var_text_c(1, 0, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), "NEXT-CELL");
  EXPECT_EQ(attr_text(dictionary_search.lookup_node, 1), "NODE");

  // A text that fills the room up to the next cell's text is stored whole.
  const Bytes room_text(32, 'L');
  write_var_text_c(0, 1, static_cast<int>(room_text.size()), room_text.data());
  read_var_text_c(0, 1, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), room_text);
  read_var_text_c(1, 0, &length, text.data());
  EXPECT_EQ(text.substr(0, static_cast<size_t>(length)), "NEXT-CELL");

  // Elements: the last one of the text is inside it; beyond reads zeros.
  write_var_text_c(0, 1, 4, "\x05\x00\x06\x00");
  ValueCell seven;
  std::memset(seven.bytes, 0, sizeof seven.bytes);
  seven.bytes[0] = 7;
  // Index 1 of 16-bit elements is bytes 2 and 3 of the text, so the 6 stored there becomes 7 and
  // the 5 before it stays.
  write_var_element_c(0, &seven, 1, 1, NUM_TYPE_INT16);
  write_var_element_c(1, &seven, 0, 0, NUM_TYPE_INT16);  // handle 1 takes no write
  ValueCell cell;
  // The last row reads the first two letters of NEXT-CELL as a little-endian number: N is 0x4E and
  // E is 0x45, hence 0x454E. It would be 7 if the write through handle 1 had gone through.
  struct { int handle; int16_t n, index; int16_t value; } reads[] = {
      {0, 1, 0, 5}, {0, 1, 1, 7}, {0, 1, 2, 0}, {1, 0, 0, 0x454E}};
  for (const auto& r : reads) {
    std::memset(cell.bytes, 0xEE, sizeof cell.bytes);
    read_var_element_c(r.handle, &cell, r.n, r.index, NUM_TYPE_INT16);
    int16_t v;
    std::memcpy(&v, cell.bytes, 2);
    EXPECT_EQ(v, r.value) << r.handle << "/" << r.index;
  }
}

// ---- Nested searches -------------------------------------------------------------------------

// A condition true when list element 0 of the node that attribute 1 of the
// looked-up node refers to has a non-zero low byte.
int32_t referenced_list_condition(Dict& d) {
  const int32_t at = d.cond.begin_code();
  d.cond.op("OP_PUSH_REF_LIST_SET", {0, 1, 0, 0, kMaskAll});
  d.cond.op("OP_END_CONDITION");
  return at;
}

class NestedLookupTest : public DictionarySearchTest {
 protected:
  // Key 1: a condition on the referenced node's list, then a -1 terminator;
  // key 2: a list whose terminator gives the row whose set is 0xFF.
  void SetUp() override {
    Dict d;
    // Row 3 has the set 0xFF, so the condition holds when the inner lookup ends there. Row 4, with
    // 0x91, is the outer result, and the two values cannot be taken for each other.
    yes_ = d.cell(0xFF);
    outer_ = d.cell(0x91);
    const int32_t c1 = d.result(referenced_list_condition(d), outer_);
    d.result(-1, 0);
    const int32_t c2 = d.result(0, yes_);
    const int32_t lo = d.set_entry(1, c1);
    const int32_t hi = d.set_entry(2, c2);
    d.node(dn(DN_SET_CONDITION, 0, kMaskAll, lo, hi));
    load(d);
    tree_lookup.rewrite_target_node = 999999;
  }
  int32_t yes_ = 0, outer_ = 0;
};

TEST_F(NestedLookupTest, ALookupStartedByAConditionLeavesTheOuterResultItsNode) {
  const int32_t y = new_node(2);
  const int32_t x = new_node(1);
  // A node reference is stored as word 0 of the attribute's set; this one makes X point at Y.
  get_node_attr_set_for_write(x, 1)->words[0] = static_cast<uint32_t>(y);
  // A marker for the entry row that was current before the search; it has to be back in place once
  // both lookups are over.
  dictionary_search.current_entry_row = 77;

  // X has key 1, so its condition looks up Y. Y has key 2, whose list closes at once with row 3,
  // the set 0xFF makes the condition true, and X gets row 4 with 0x91.
  EXPECT_EQ(get_list_element_set_cd(x, 0)->words[0], 0x91u);
  // Y's lookup, made by the condition, came first; each entry names its
  // own node and result.
  ASSERT_EQ(tree_lookup.tree_lookup_cache_fill, 1);
  EXPECT_EQ(tree_lookup.tree_lookup_cache[0], y);
  EXPECT_EQ(tree_lookup.tree_lookup_first[0], yes_);
  EXPECT_EQ(tree_lookup.tree_lookup_cache[1], x);
  EXPECT_EQ(tree_lookup.tree_lookup_first[1], outer_);
  EXPECT_EQ(dictionary_search.lookup_node, x);
  EXPECT_EQ(dictionary_search.current_entry_row, 77);
  // The depth counts the searches under way, so it must be 0 again once the outer one has ended.
  EXPECT_EQ(dictionary_search.depth, 0);
  EXPECT_EQ(get_list_element_set_cd(y, 0)->words[0], 0xFFu);
}

TEST_F(NestedLookupTest, ALookupOfTheNodeUnderWayAnswersAbsent) {
  const int32_t x = new_node(1);
  // X points at itself, so its condition asks for the very lookup that is running; without the
  // rule tested here that would recurse without end.
  get_node_attr_set_for_write(x, 1)->words[0] = static_cast<uint32_t>(x);
  // The condition reads X's own list: absent, so false; the -1 terminator
  // then ends the search without result.
  EXPECT_EQ(get_list_element_set_cd(x, 0)->words[0], 0u);
  EXPECT_EQ(tree_lookup.tree_lookup_cache_fill, 0);
  // A lookup without a result is recorded in the cache as well, with -1 as its first row.
  EXPECT_EQ(tree_lookup.tree_lookup_first[0], -1);
  EXPECT_EQ(dictionary_search.depth, 0);
}

TEST_F(DictionaryIndexQueryTest, AQueryConditionMayLookUpItsOwnNode) {
  // The condition reads the node's own list: a tree lookup inside the
  // query, whose own run of the same condition answers absent, so that
  // lookup ends at the terminator's row B (set 0xFF), and the query's
  // condition holds.
  Dict d;
  const int32_t row_a = d.cell(0, "A");
  d.cell(0);
  d.cell(0);
  const int32_t row_b = d.cell(0xFF);
  const int32_t at = d.cond.begin_code();
  // Reads the list of the looked-up node itself and not of a referenced one, so the query's node
  // is also the node of the lookup inside it.
  d.cond.op("OP_PUSH_LIST_SET", {0, 0, kMaskAll});
  d.cond.op("OP_END_CONDITION");
  const int32_t c = d.result(at, row_a);
  d.result(0, row_b);
  const int32_t e = d.set_entry(1, c);
  d.node(dn(DN_SET_CONDITION, 0, kMaskAll, e, e));
  load(d);
  tree_lookup.rewrite_target_node = 999999;
  const int32_t node = new_node(1);
  dictionary_search.lookup_node = 4321;
  int32_t written = 0;
  EXPECT_EQ(texts_of(query(node, 0, &written)), (std::vector<std::string>{"A"}));
  // The one entry in the cache comes from the inner tree lookup; the query adds none for itself.
  // That is why the entry shows row B although the query made its node from row A.
  ASSERT_EQ(tree_lookup.tree_lookup_cache_fill, 0);
  EXPECT_EQ(tree_lookup.tree_lookup_cache[0], node);
  EXPECT_EQ(tree_lookup.tree_lookup_first[0], row_b);
  EXPECT_EQ(dictionary_search.lookup_node, 4321);
  EXPECT_EQ(dictionary_search.depth, 0);
}

// ---- Corrupted trees -------------------------------------------------------------------------

TEST_F(DictionarySearchTest, WalksOverCorruptedTreesEnd) {
  struct Case {
    const char* what;
    std::function<void(Dict&)> build;
    Result expected;
  };
  const Case cases[] = {
      {"a child that is its own node",
       [](Dict& d) {
         // The key entry's child is node 1, the node it belongs to, and the text matches each time
         // round, so the walk needs a bound of its own to stop.
         const int32_t e = d.text_entry("K", 1);
         d.node(dn(DN_TEXT_CHILD, 1, 0, e, e));
       },
       kNone},
      {"a scan whose child is itself, deeper than the pending stack",
       [](Dict& d) {
         // Both choices lead back to the same scan, so every pass leaves another choice pending
         // and nothing is ever used up.
         const int32_t lo = d.set_entry(1, 1);
         const int32_t hi = d.set_entry(1, 1);
         d.node(dn(2, 0, kMaskAll, lo, hi));
       },
       kNone},
      {"next and child past the node table",
       [](Dict& d) {
         const int32_t e = d.text_entry("K", 500);
         d.node(dn(DN_TEXT_CHILD, 1, 0, e, e));
         d.node(dn(2, 0, kMaskAll, 1, 0, 9000));
       },
       kNone},
      {"a range past both ends of the key entries",
       [](Dict& d) {
         // The range is cut to the rows that exist. The one real entry, row 1 with key 1, is still
         // found and gives (21, 1).
         d.set_entry(1, 21);
         d.node(dn(DN_SET, 0, kMaskAll, -40, 100000));
       },
       {21, 1}},
      {"text keys and key units past their tables",
       [](Dict& d) {
         // Pushed by hand, because the builders can only make entries that point at existing rows.
         // The first entry names a text key far past its table, the second a real text key whose
         // chunk does not exist. Both must count as no match.
         d.u.key_entries.push_back({70000, 31, 1});
         d.u.text_keys.push_back({90000, 8});
         d.u.key_entries.push_back({static_cast<int32_t>(d.u.text_keys.size()) - 1, 32, 1});
         const int32_t hi = static_cast<int32_t>(d.u.key_entries.size()) - 1;
         d.node(dn(DN_TEXT, 1, DN_PREFIX, hi - 1, hi));
       },
       kNone},
      {"a condition list that runs off its table",
       [](Dict& d) {
         // The list has one false condition and no closing row, so the search runs into the end of
         // the table and must take that as no result.
         const int32_t c = d.result(d.condition(false), 1);
         const int32_t e = d.text_entry("K", c);
         d.node(dn(DN_TEXT_CONDITION, 1, 0, e, e));
       },
       kNone},
      {"a ranked leaf whose range is empty",
       [](Dict& d) {
         // The leaf's range of 5 to 4 holds no entry, so there is nothing to rank and no best
         // entry to return.
         d.node(dn(64, 0, 0, 0, 0, 2, 1));
         d.node(dn(DN_END, 0, 0, 5, 4));
       },
       kNone},
      {"a number node whose procedure list is past its table",
       [](Dict& d) {
         // Without a usable procedure list the one entry of the leaf is still returned, with its
         // own words (41, 2).
         const int32_t e = d.set_entry(1, 41, 2);
         d.node(dn(64, 0, 0, 0, 0, 2, 800));
         d.node(dn(DN_END, 0, 0, e, e));
       },
       {41, 2}},
  };
  for (const Case& c : cases) {
    Dict d;
    c.build(d);
    load(d);
    // The node has both the set key 1 and the text K, so one node serves the cases that compare
    // sets and those that compare texts.
    EXPECT_EQ(tree_lookup_of(new_node(1, "K")), c.expected) << c.what;
  }
}

}  // namespace

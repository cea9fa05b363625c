// The code of real loaded units through the dispatch loop's two paths: each
// kind's reader offers its current unit's decoded code, and every case runs
// the same code once through the decoded entries and once fetching through
// slot 1; both runs must leave the same machine (stacks, frame, position,
// current instruction, sub-call registers, variables). The cases include
// bad code (undefined opcodes, an instruction cut short by the end of the
// code, a jump and a start outside it) and a nested run that makes another
// unit of the same kind current in the middle of an instruction, with and
// without entries for it. Beside them: the decoded code follows the
// kind's current unit through the cache and is given back with it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/vm.h"
#include "runtime/area_table.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "support/assembler.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"
#include "units/tree_grammar_unit.h"
#include "units/unit_fixture.h"

namespace {

using fixture::Assembler;
using fixture::Bytes;
using fixture::int_cell;
using fixture::to;
using korv::CodeOps;
using korv::CodeReaderSlots;
using korv::DecodedCode;
using korv::RunFrame;
using korv::ValueSet;
using korv::vm;

constexpr uint64_t kStepStamp = 1004, kStepStamp2 = 2004;
constexpr int16_t kStep = 3;

// ---- A variable class over a map ---------------------------------------------------------

std::map<std::pair<int, int16_t>, ValueSet> sets;

const ValueSet* map_get_set(int handle, int16_t column) {
  const auto it = sets.find({handle, column});
  return it != sets.end() ? &it->second : &vm.empty_set;
}
ValueSet* map_get_set_for_write(int handle, int16_t column) { return &sets[{handle, column}]; }

// Slot 7 makes another unit current and runs its code nested (as a
// dictionary search reached from a list-element operation does); the set
// it gives is the variable's set 0.
std::function<void()> list_hook;
RunFrame outer_frame;  // the frame of the runs the cases start
const ValueSet* hooked_list_element_set(int, int16_t) {
  if (list_hook) list_hook();
  return map_get_set(100, 0);
}

constexpr korv::VariableClassSlots map_class = [] {
  korv::VariableClassSlots v = korv::absent_variable_class;
  v.get_set = map_get_set;
  v.get_set_for_write = map_get_set_for_write;
  v.list_element_set = hooked_list_element_set;
  return v;
}();

// ---- The kinds ---------------------------------------------------------------------------

// One reader of one kind: how a unit with the given code (in the reader's
// code array; the kind's other code array ends at once) and cells is
// written and loaded, and its reader. `decode_order`: which of the kind's
// decode allocations is this reader's when a unit becomes current.
struct Kind {
  const char* name;
  std::function<std::pair<int, Bytes>(const std::vector<std::pair<std::string, Assembler*>>&)>
      area;
  unit_test::Loader loader;
  const CodeReaderSlots* reader;
  int decode_order;
};

using UnitCodes = std::vector<std::pair<std::string, Assembler*>>;

template <bool action>
std::pair<int, Bytes> rules_area(fixture::RulesKind kind, const UnitCodes& codes) {
  std::vector<fixture::RulesUnitSpec> units;
  for (const auto& [name, a] : codes) {
    fixture::RulesUnitSpec u;
    u.name = name;
    u.step = kStep;
    u.stamp = 5000;
    u.rule_list = {1, 0};
    (action ? u.action_code : u.condition_code) = a->words();
    (action ? u.condition_code : u.action_code) = {0, 163};
    u.constant_cells = a->constant_cells();
    units.push_back(u);
  }
  return {fixture::rules_area_field(kind), fixture::rules_unit_area(kind, units)};
}

template <bool action>
std::pair<int, Bytes> grammar_area(const UnitCodes& codes) {
  std::vector<fixture::TreeGrammarUnitSpec> units;
  for (const auto& [name, a] : codes) {
    fixture::TreeGrammarUnitSpec u;
    u.name = name;
    u.step = kStep;
    u.stamp = 5000;
    u.operand_stream = {1, 0};
    (action ? u.action_code : u.condition_code) = a->words();
    (action ? u.condition_code : u.action_code) = {0, 163};
    u.constant_cells = a->constant_cells();
    units.push_back(u);
  }
  return {fixture::kTreeGrammarField, fixture::tree_grammar_area(units)};
}

template <bool procedure>
std::pair<int, Bytes> dictionary_area(int field, const UnitCodes& codes) {
  std::vector<fixture::DictionaryUnitSpec> units;
  for (const auto& [name, a] : codes) {
    fixture::DictionaryUnitSpec u;
    u.name = name;
    u.step = kStep;
    u.stamp = 5000;
    fixture::DecisionNodeSpec root;
    root.kind = 128;
    u.nodes = {{}, root};
    (procedure ? u.procedure_code : u.condition_code) = a->words();
    (procedure ? u.condition_code : u.procedure_code) = {0, 163};
    u.constant_cells = a->constant_cells();
    units.push_back(u);
  }
  return {field, fixture::decision_dictionary_area(units)};
}

const Kind kKinds[] = {
    {"generation rules, condition",
     [](const UnitCodes& c) { return rules_area<false>(fixture::RulesKind::Generation, c); },
     korv::load_generation_rules, &korv::generation_condition_reader, 1},
    {"generation rules, action",
     [](const UnitCodes& c) { return rules_area<true>(fixture::RulesKind::Generation, c); },
     korv::load_generation_rules, &korv::generation_action_reader, 2},
    {"analysis rules, condition",
     [](const UnitCodes& c) { return rules_area<false>(fixture::RulesKind::Analysis, c); },
     korv::load_analysis_rules, &korv::analysis_condition_reader, 1},
    {"analysis rules, action",
     [](const UnitCodes& c) { return rules_area<true>(fixture::RulesKind::Analysis, c); },
     korv::load_analysis_rules, &korv::analysis_action_reader, 2},
    {"tree grammar, condition", grammar_area<false>, korv::load_tree_grammar,
     &korv::tree_condition_reader, 1},
    {"tree grammar, action", grammar_area<true>, korv::load_tree_grammar,
     &korv::tree_action_reader, 2},
    {"generation dictionary, entry condition",
     [](const UnitCodes& c) { return dictionary_area<false>(fixture::kGenerationDictionaryField, c); },
     korv::load_generation_dictionary, &korv::generation_entry_condition_reader, 1},
    {"analysis dictionary, entry condition",
     [](const UnitCodes& c) { return dictionary_area<false>(fixture::kAnalysisDictionaryField, c); },
     korv::load_analysis_dictionary, &korv::analysis_entry_condition_reader, 1},
    {"tree dictionary, entry condition",
     [](const UnitCodes& c) { return dictionary_area<false>(fixture::kTreeDictionaryField, c); },
     korv::load_tree_dictionary, &korv::tree_entry_condition_reader, 1},
    {"tree dictionary, procedure",
     [](const UnitCodes& c) { return dictionary_area<true>(fixture::kTreeDictionaryField, c); },
     korv::load_tree_dictionary, &korv::tree_entry_action_reader, 2},
};

// ---- The codes ---------------------------------------------------------------------------

// An opcode number without an instruction.
int undefined_opcode() {
  for (int n = 0; n < 256; ++n) {
    if (fixture::opcode_info(n).length == 0) return n;
  }
  return 255;
}

// Unit "A" runs the case's code; unit "B" (made current by the list hook
// before its nested run, when a case uses it) holds `other`, or the same
// code when `other` is null.
struct Case {
  const char* name;
  std::function<void(Assembler&)> code;
  std::function<void(Assembler&)> other = nullptr;
  int32_t start = 1;
  bool nested = false;        // the list hook loads B and runs it nested
  bool fail_nested = false;   // ... and B's code gets no entries
};

void main_loop(Assembler& a, int32_t literal) {
  a.begin_code("top");
  a.op("OP_PUSH_CONST", {1});
  a.op("OP_PUSH_SET", {0, 0, 1});
  a.push_literal(int_cell(literal));
  a.op("OP_ADD_INT");
  a.op("OP_STORE_SET_MASKED", {0, 0});
  a.op("OP_PUSH_SET", {1, 0, 1});
  a.op("OP_PUSH_SET", {0, 0, 1});
  a.op("OP_SET_UNION");
  a.op("OP_PUSH_SET", {2, 0, 1});
  a.jump("OP_SET_SUPEQ_JF", "no", 0);
  a.op("OP_PUSH_SET", {0, 0, 1});
  a.push_literal(int_cell(20));
  a.jump("OP_LT_INT_JT", "top", 2);
  a.label("no");
  a.op_var("OP_CALL_SUB", {to("sub")}, {2});
  a.op("OP_END_CONDITION");
  a.begin_code("sub");
  a.op("OP_PUSH_SET", {0, 0, 1});  // mapped to descriptor 2
  a.push_literal(int_cell(3));
  a.op("OP_MUL_INT");
  a.op("OP_RETURN_SUB");
}

// The code around a nested run: loads before and after the list
// operation, whose cells and code after it are read from the unit the
// nested run left current.
void around_nested(Assembler& a, int32_t literal) {
  a.begin_code();
  a.push_literal(int_cell(literal));
  a.op("OP_PUSH_LIST_SET", {-2, 0, 1});
  a.push_literal(int_cell(literal + 1));
  a.op("OP_ADD_INT");
  a.op("OP_PUSH_SET", {1, 0, 1});
  a.op("OP_SET_UNION");
  a.op("OP_STORE_SET_MASKED", {3, 0});
  a.op("OP_END_CONDITION");
}

const Case kCases[] = {
    {"a loop of loads, stores, arithmetic, jumps and a sub call",
     [](Assembler& a) { main_loop(a, 1); }},
    {"an undefined opcode ends the run",
     [](Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(4));
       a.raw({undefined_opcode()});
       a.push_literal(int_cell(5));
       a.op("OP_END");
     }},
    {"an opcode word outside 0-255 ends the run",
     [](Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_SET", {1, 0, 1});
       a.raw({0x10000 + 1});
       a.op("OP_END");
     }},
    {"an instruction cut short by the end of the code",
     [](Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(6));
       a.raw({fixture::opcode_number("OP_PUSH_LITERAL"), 0});
     }},
    {"a parameter count that reaches past the end of the code",
     [](Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(6));
       a.raw({fixture::opcode_number("OP_CALL_SUB"), 1, 4, 0});
     }},
    {"code that runs on past its last instruction",
     [](Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_SET", {2, 0, 1});
       a.op("OP_PUSH_SET", {1, 0, 1});
       a.op("OP_SET_INTERSECT");
     }},
    {"a jump outside the code",
     [](Assembler& a) {
       a.begin_code();
       a.push_literal(int_cell(1));
       a.push_literal(int_cell(2));
       a.op("OP_LT_INT_JT", {5000, 0});
       a.op("OP_END");
     }},
    {"a run that starts outside the code", [](Assembler& a) { main_loop(a, 1); }, nullptr, 9999},
    {"a nested run makes current a unit of the same code with other cells",
     [](Assembler& a) { around_nested(a, 10); }, [](Assembler& a) { around_nested(a, 20); }, 1,
     true},
    {"a nested run makes a unit with other code current",
     [](Assembler& a) { around_nested(a, 10); },
     [](Assembler& a) {
       a.begin_code();
       a.op("OP_PUSH_SET", {2, 0, 1});
       a.op("OP_PUSH_SET", {1, 0, 1});
       a.raw({undefined_opcode()});
     },
     1, true},
    {"a nested run makes current a unit whose code gets no entries",
     [](Assembler& a) { around_nested(a, 10); }, [](Assembler& a) { around_nested(a, 20); }, 1,
     true, true},
};

// ---- The test ----------------------------------------------------------------------------

Bytes cell_hex(const uint8_t* b) {
  static const char digits[] = "0123456789abcdef";
  Bytes s;
  for (int i = 0; i < 32; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

class DecodedUnitsTest : public unit_test::UnitAreaTest {
 protected:
  DecodedUnitsTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void SetUp() override {
    constants_[0] = ValueSet{};
    for (uint32_t& w : constants_[1].words) w = ~0u;
    constants_[2].words[0] = 0xF0F0F0F0u;
    korv::dictionary.set_constants = korv::AreaTable<ValueSet>{constants_, 3, false};
  }
  void TearDown() override {
    list_hook = nullptr;
    korv::dictionary.set_constants = {};
    korv::reset_interpreter();
    UnitAreaTest::TearDown();
  }
  void release_kinds() override {
    korv::free_generation_rules_cache();
    korv::free_analysis_rules_cache();
    korv::free_tree_grammar_cache();
    korv::free_generation_dictionary_cache();
    korv::free_analysis_dictionary_cache();
    korv::free_tree_dictionary_cache();
  }

  // The machine after a run of `ops` from `start` on the current unit.
  std::string run_from(const CodeOps* ops, int32_t start) {
    korv::reset_interpreter();
    sets.clear();
    sets[{100, 0}].words[0] = 2;
    sets[{101, 0}].words[0] = 0x30;
    sets[{102, 0}].words[0] = 0x10;
    korv::RunFrame& frame = outer_frame;
    frame = RunFrame{};
    frame.resume_pos = frame.code_base = start;
    frame.saved_sp = 1;
    korv::run_code(program_, 4, &frame, ops);
    std::ostringstream s;
    s << "sp " << vm.vm_sp << "\n";
    static const uint8_t zero[32] = {};
    for (int32_t i = 0; i < korv::kValueStackCells; ++i) {
      if (std::memcmp(vm.vm_stack[i].bytes, zero, 32) != 0) {
        s << "cell " << i << " " << cell_hex(vm.vm_stack[i].bytes) << "\n";
      }
    }
    int pos = 0;
    ops->swap_code_position(0, &pos);
    s << "frame " << frame.resume_pos << " " << frame.code_base << " " << frame.status << " "
      << int(frame.result) << " position " << pos << " insn ";
    if (vm.vm_insn == korv::off_code_instruction) {
      s << "off the code";
    } else {
      s << vm.vm_insn[0];
    }
    s << "\nsub " << vm.sub.vm_saved_pc << " " << vm.sub.call_return_base << " "
      << int(vm.sub.call_pending) << " mapped " << int(vm.vm_param_mapped) << "\n";
    for (const auto& [key, set] : sets) {
      s << "var " << key.first << "," << key.second << " "
        << cell_hex(reinterpret_cast<const uint8_t*>(&set)) << "\n";
    }
    return s.str();
  }

  static int16_t load_unit(const Kind& k, const char* name) { return load(k.loader, name, kStep); }

  ValueSet constants_[3] = {};
  korv::VarDesc program_[4] = {{100, 0, 0}, {101, 0, 0}, {102, 0, 0}, {103, 0, 0}};
};

TEST_F(DecodedUnitsTest, BothPathsLeaveTheSameMachineForEveryKind) {
  for (const Kind& k : kKinds) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << k.name << ": " << c.name);
      Assembler a, b;
      c.code(a);
      if (c.other) {
        c.other(b);
      } else {
        c.code(b);
      }
      const auto [field, area] = k.area({{"A", &a}, {"B", &b}});
      release_kinds();
      open_app({{field, area}});
      const CodeOps decoded_ops = korv::make_code_ops(*k.reader, map_class);
      CodeOps fetching_ops = decoded_ops;
      fetching_ops.decoded_code = nullptr;
      const DecodedCode& decoded = *k.reader->decoded_code;

      if (c.nested) {
        list_hook = [&] {
          // The nested run's own list operation runs no further code.
          if (vm.vm_frame != &outer_frame) return;
          // The rules kinds and the tree grammar start their positions
          // again with every unit made current; the running code's is kept
          // across the load, as a dictionary kind's is.
          int pos = 0;
          k.reader->swap_code_position(0, &pos);
          if (c.fail_nested) korv::set_allocation_failure(k.decode_order);
          EXPECT_GE(load_unit(k, "B"), 1);
          korv::set_allocation_failure(0);
          k.reader->swap_code_position(pos, &pos);
          RunFrame nested;
          korv::run_code_nested(nullptr, 0, &nested, vm.vm_code_ops, 1);
        };
      }
      std::string runs[2];
      for (int path = 0; path < 2; ++path) {
        if (c.nested) {
          ASSERT_GE(load_unit(k, "B"), 1);  // cached, so the hook's load reads nothing
        }
        ASSERT_GE(load_unit(k, "A"), 1);
        ASSERT_NE(decoded.entries, nullptr);
        ASSERT_EQ(decoded.count, static_cast<int32_t>(a.words().size()));
        runs[path] = run_from(path == 0 ? &fetching_ops : &decoded_ops, c.start);
        if (c.nested) {
          EXPECT_EQ(decoded.entries == nullptr, c.fail_nested);
        }
      }
      EXPECT_EQ(runs[0], runs[1]) << a.listing();
      list_hook = nullptr;
    }
  }
}

// The decoded code is always the current unit's: kept for the same unit
// made current again, made again for another one, there for a unit read
// back into a reused slot, absent (and the run fetching) when its entries
// cannot be allocated, and given back with the kind's cache.
TEST_F(DecodedUnitsTest, TheDecodedCodeFollowsTheCurrentUnit) {
  std::vector<Assembler> codes(18);
  UnitCodes units;
  for (size_t i = 0; i < codes.size(); ++i) {
    main_loop(codes[i], static_cast<int32_t>(i) + 1);
    units.push_back({"U" + std::to_string(i), &codes[i]});
  }
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    const auto [field, area] = k.area(units);
    open_app({{field, area}});
    const int64_t live_before = korv::live_allocated_bytes();
    const DecodedCode& decoded = *k.reader->decoded_code;
    const CodeOps ops = korv::make_code_ops(*k.reader, map_class);
    CodeOps fetching = ops;
    fetching.decoded_code = nullptr;
    // What the current unit's code is, as its reader fetches it.
    auto fetches_current = [&](const char* what) {
      int old = 0;
      k.reader->swap_code_position(1, &old);
      const int32_t* first = k.reader->fetch_instruction();
      k.reader->swap_code_position(old, &old);
      EXPECT_EQ(decoded.words + 1, first) << what;
      EXPECT_NE(decoded.entries, nullptr) << what;
      int32_t* pos_now = decoded.position;
      int probe = 0;
      k.reader->swap_code_position(77, &probe);
      EXPECT_EQ(*pos_now, 77) << what;
      k.reader->swap_code_position(probe, &probe);
    };
    ASSERT_GE(load_unit(k, "U0"), 1);
    fetches_current("first load");
    const int32_t* entries = decoded.entries;
    ASSERT_GE(load_unit(k, "U0"), 1);
    EXPECT_EQ(decoded.entries, entries) << "the same unit again";
    ASSERT_GE(load_unit(k, "U1"), 1);
    fetches_current("another unit");
    // Sixteen more units reuse U0's slot; U0 comes back from the file.
    for (int i = 2; i <= 17; ++i) ASSERT_GE(load_unit(k, ("U" + std::to_string(i)).c_str()), 1);
    ASSERT_GE(load_unit(k, "U0"), 1);
    fetches_current("a unit read into a reused slot");
    EXPECT_EQ(run_from(&fetching, 1), run_from(&ops, 1));

    // U5 is cached: making it current allocates only the decoded code.
    korv::set_allocation_failure(k.decode_order);
    EXPECT_GE(load_unit(k, "U5"), 1);
    korv::set_allocation_failure(0);
    EXPECT_EQ(decoded.entries, nullptr);
    EXPECT_EQ(run_from(&fetching, 1), run_from(&ops, 1));
    ASSERT_GE(load_unit(k, "U6"), 1);
    fetches_current("after a unit without entries");

    release_kinds();
    EXPECT_EQ(decoded.entries, nullptr);
    EXPECT_EQ(korv::live_allocated_bytes(), live_before);
  }
}

}  // namespace

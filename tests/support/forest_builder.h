// Forest dumps and key-table dumps for tests, written from a description of
// trees and key tables. The encoders follow the dump formats as documented
// for application authors, independently of the writers in src/forest, so
// that a misread format fails a test instead of being mirrored: the text a
// description gives is the text the program must write for the same forest.
//
// A description names everything by the dictionary's names: a node's values
// are given per attribute and field (a descriptor of the attribute), as flag
// names, enumeration names, integers, sorted-value names, references to
// other described nodes, texts, hex texts, doubles and floats. The writers
// then lay the values out as the program stores them (a string and a 256-bit
// set per attribute) and write them back through the field-tree walk.
//
// Also here: a dictionary with an attribute of every kind (and an
// application around it), and seeded random forests and key tables over any
// dictionary, for round-trip tests (dump -> load -> dump gives the same
// text).
//
// Errors in a description (an unknown name, a value that does not fit) throw
// std::invalid_argument: they are faults of the test, not of the program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/app_builder.h"

namespace fixture {

// ---- The application text the dumps are written in ----------------------

// Keywords and character cells of one application, as the dump writers use
// them. Every piece of ASCII the writers put into a dump (digits, the minus,
// escapes, hex digits) goes through the character cells; keywords and
// dictionary names are encoded as application text.
struct DumpFormat {
  int char_width = 1;
  bool unicode = false;
  std::map<int, Bytes> keywords;     // encoded keyword texts by number
  std::map<int, Bytes> ascii_cells;  // cell overrides (default: the code in char_width bytes)

  static DumpFormat of(const AppBuilder& app);

  Bytes keyword(int n) const;               // empty when the application has none
  Bytes cell(int ascii) const;              // the application character for an ASCII code
  Bytes text(const std::string& s) const;   // ASCII (or UTF-8) as application text
};

// The standard application's keywords and cells (see standard_application.cpp).
const DumpFormat& standard_dump_format();

// ---- Names of one step ----------------------------------------------------

// Resolves names of one step of a dictionary: its attributes (slot order)
// and the descriptors of each attribute.
class StepLayout {
 public:
  StepLayout(const DictionarySpec& dictionary, int step);

  const DictionarySpec& dictionary() const { return dictionary_; }
  int step() const { return step_; }
  int attribute_count() const { return static_cast<int>(defs_.size()); }
  // Index 0 .. attribute_count() - 1 of the attribute with that name; throws.
  int attribute(const std::string& name) const;
  // The attribute definition and reference capacity of attribute a.
  const AttributeDefSpec& def(int a) const;
  int reference_capacity(int a) const { return capacities_.at(a); }
  // Descriptor index of the field `field` of attribute a (the attribute's
  // first descriptor when field is empty); throws.
  int descriptor(int a, const std::string& field) const;
  const DescriptorSpec& descriptor_spec(int d) const;
  const Set& mask(int d) const;  // set_constants[mask_index]

 private:
  DictionarySpec dictionary_;
  int step_;
  std::vector<int> defs_;        // attribute definition index per attribute
  std::vector<int> capacities_;  // reference capacity per attribute
};

// ---- Node values ------------------------------------------------------------

using NodeId = int;             // index of a described node
constexpr NodeId kNoNode = -1;  // a reference or key entry to no node of the dump (written -99999)

struct NodeRef {
  int descriptor = 0;  // the kind-128 field
  NodeId target = kNoNode;
};

// One attribute of a node as the program stores it, minus its references.
struct AttributeValue {
  std::string text;       // the attribute's string, ASCII/UTF-8 encoded at write time...
  bool text_raw = false;  // ...or, when set, its bytes as they stand
  Set bits{};             // the set without the reference fields
  std::vector<NodeRef> refs;
};

// The values of one node, set field by field through the step's names.
// Every setter ORs into what is there, as a dump reader does.
class NodeValues {
 public:
  explicit NodeValues(std::shared_ptr<const StepLayout> layout);

  // Kind 512: each flag name's mask ORed into its word.
  NodeValues& flags(const std::string& attribute, const std::string& field,
                    const std::vector<std::string>& names);
  // Kind 1024: the name's value ORed as four bytes at its byte position.
  NodeValues& enumerated(const std::string& attribute, const std::string& field, const std::string& name);
  // Kind 2048: the value cut to the field's width, at its bit position.
  NodeValues& integer(const std::string& attribute, const std::string& field, int64_t value);
  // Kind 256: the value of the sorted name (searched in the field's list).
  NodeValues& sorted(const std::string& attribute, const std::string& field, const std::string& name);
  // Kinds 4096 and 8192: the IEEE bits at the field's position.
  NodeValues& real(const std::string& attribute, const std::string& field, double value);
  NodeValues& real32(const std::string& attribute, const std::string& field, float value);
  // Kind 128: a reference to another described node (kNoNode: to no node
  // of the dump). In a forest dump it is written as the target's dump
  // number; a key-table dump writes reference fields empty.
  NodeValues& ref(const std::string& attribute, const std::string& field, NodeId target);
  // The attribute's string (kinds 16384 and 32 write it; others ignore it).
  NodeValues& text(const std::string& attribute, const std::string& text);
  NodeValues& text_bytes(const std::string& attribute, const Bytes& bytes);
  // Any bits, ORed in as they stand (leave the reference words alone).
  NodeValues& bits(const std::string& attribute, const Set& set);

  const std::vector<AttributeValue>& attributes() const { return values_; }
  std::vector<AttributeValue>& attributes() { return values_; }
  const StepLayout& layout() const { return *layout_; }

 private:
  std::shared_ptr<const StepLayout> layout_;
  std::vector<AttributeValue> values_;
};

// ---- Forests -----------------------------------------------------------------

// A node entry of a tree with its children, in prefix order. A tree whose
// root is kNoNode is an empty tree (written as keyword 45). The same node
// may stand in several places; it is numbered and written once.
struct TreeNode {
  NodeId node = kNoNode;
  std::vector<TreeNode> children;
};
inline TreeNode tree(NodeId node, std::vector<TreeNode> children = {}) {
  return TreeNode{node, std::move(children)};
}

// A key written with a backslash before blanks, '(', '[' and '\', and
// before a leading list close (which, as the first key, would read as the
// end of the key list).
struct KeyEntrySpec {
  std::string key;  // ASCII (or UTF-8), encoded as application text
  NodeId node = kNoNode;
};

// One step's forest: described nodes, trees over them and the key table.
// Nodes that neither a tree, a reference nor a key reaches are not written.
class ForestSpec {
 public:
  ForestSpec(const DictionarySpec& dictionary, int step);

  NodeId add_node();  // a node without values
  NodeValues& node(NodeId id) { return nodes_.at(id); }
  const NodeValues& node(NodeId id) const { return nodes_.at(id); }
  int node_count() const { return static_cast<int>(nodes_.size()); }
  const StepLayout& layout() const { return *layout_; }

  std::vector<TreeNode> trees;     // at most 16 for a readable dump
  std::vector<KeyEntrySpec> keys;  // written in key-table order (sorted by key bytes)

  // Dump number of every described node, as the writer numbers them: tree
  // nodes in prefix order, then their references breadth first, then the
  // key nodes and their references breadth first. 0: not written.
  // The keys are put in order by their bytes in `format`.
  std::vector<int> dump_numbers(const DumpFormat& format = standard_dump_format()) const;

 private:
  std::shared_ptr<const StepLayout> layout_;
  std::vector<NodeValues> nodes_;
};

// The forest-dump text of the forest, byte for byte as it is to be written.
Bytes forest_dump_text(const ForestSpec& forest, const DumpFormat& format = standard_dump_format());

// The value list of one node as the forest dump writes it (number 0 leaves
// the digits out), for tests that build odd dumps around it.
Bytes node_value_list(const NodeValues& node, int number, const std::vector<int>& dump_numbers,
                      const DumpFormat& format = standard_dump_format());

// ---- Key tables --------------------------------------------------------------

struct KeyTableEntry {
  std::string key;  // ASCII (or UTF-8), encoded as application text
  NodeValues values;
};

// One step's key table: keys with their nodes' own values. The writers put
// the entries in key-table order unless keep_order is set.
class KeyTableSpec {
 public:
  KeyTableSpec(const DictionarySpec& dictionary, int step);

  NodeValues& add(const std::string& key);
  std::vector<KeyTableEntry> entries;
  bool keep_order = false;
  const StepLayout& layout() const { return *layout_; }

 private:
  std::shared_ptr<const StepLayout> layout_;
};

// The text form (values by name, reference fields empty) and the binary
// form (per attribute: int16 length, string bytes, set flag, 32 set bytes
// with the reference words zeroed) of a key-table dump.
Bytes key_dump_text(const KeyTableSpec& table, const DumpFormat& format = standard_dump_format());
Bytes key_dump_binary(const KeyTableSpec& table, const DumpFormat& format = standard_dump_format());

// ---- Numbers as the dumps write them -------------------------------------

// Application digits (keyword 4) and minus; the real writers' fixed form
// ("0.15e+1"), single precision for floats.
Bytes dump_int(int32_t value, const DumpFormat& format = standard_dump_format());
Bytes dump_double(double value, const DumpFormat& format = standard_dump_format());
Bytes dump_float(float value, const DumpFormat& format = standard_dump_format());

// ---- A dictionary with every kind --------------------------------------------

// Step 1 "KINDS" has one attribute per kind, laid out to reach the corners
// of the field-tree walk (attributes in slot order; field names unique in
// the step):
//   FLAGS    flags MARK-A .. MARK-H at bits 28..35 (across a word boundary)
//   CAT      enumeration NOUN, VERB, ADJ, ADV at bits 8..15
//   MEASURE  LOW and HIGH 16-bit integers (bits 0..15, 16..31, sign-extended)
//            and TOTAL, a 32-bit integer at bits 32..63: three variants
//   NOTE     a text, with NOTE-TAG (enumeration DRAFT, FINAL, bits 0..3)
//   BLOB     a hex text
//   REF      a node reference (bits 0..31, reference capacity 1)
//   LINKS    a list of references FIRST, SECOND, THIRD (words 0..2, capacity 3)
//   WORD     sorted values (APPLE, ZEBRA, MANGO, "KIWI,GOLD", "FIG TREE") at
//            bits 0..7 and ALTWORD at bits 8..15 using WORD's list
//   SCORE    a double (bits 0..63)
//   RATIO    a float (bits 0..31)
//   SHAPE    a field tree at bits 0..19: FORM (enumeration BOX, BALL, CONE),
//            COLOR (flags RED, GREEN, BLUE, DARK), PART (EDGE: SHARP, SOFT;
//            FACE: flags TOP, SIDE, BASE, BACK), SIZE (SMALL, LARGE); and a
//            second variant STAMP (flags INKED, SIGNED, bits 20..21)
// Step 2 "REORDERED" has the same attributes but BLOB, in reverse order.
DictionarySpec every_kind_dictionary();

// The standard application with that dictionary and empty template rows.
AppBuilder every_kind_application(const std::string& dir, StandardPaths* paths = nullptr);

// ---- Random forests ----------------------------------------------------------

struct RandomForestOptions {
  int max_trees = 3;         // 1 .. max_trees trees (at most 16)
  int max_depth = 3;
  int max_children = 3;
  int extra_nodes = 3;       // up to this many nodes reached only by references
  int max_keys = 4;          // up to this many key entries
  int value_percent = 60;    // chance that a node gets a value in an attribute
  bool share_nodes = false;  // let a node stand in two trees
};

// A random forest of `step` over any dictionary whose fields the dumps can
// read back: enumerations and sorted values in range, flags covered by names,
// integers non-zero within their width, doubles and floats that the dump
// writes and reads exactly, texts of printable and escaped characters, and
// references to nodes of the forest. The same seed gives the same forest.
ForestSpec random_forest(const DictionarySpec& dictionary, int step, uint32_t seed,
                         const RandomForestOptions& options = {});

// A random key table of the same kind: up to `max_keys` distinct keys (with
// characters that need escapes), each with random values; reference fields
// stay empty, since a key-table dump does not carry them (the table then
// reads back to the same dump in both forms).
KeyTableSpec random_key_table(const DictionarySpec& dictionary, int step, uint32_t seed, int max_keys = 6,
                              int value_percent = 60);

}  // namespace fixture

// The fixture builder: writes application files, command scripts and lookup
// files for tests and benchmarks. Its encoders follow the file formats as
// documented for application authors, independently of the loaders in src/,
// so that a misread layout fails a test instead of being mirrored.
//
// Texts are given as ASCII and encoded at build time: application text in
// cells of char_width bytes (little-endian code, or UTF-8 / UTF-16 when
// text_is_unicode is set), message text in cells of message_char_width bytes.
// The *_raw maps take bytes as they stand, for texts no ASCII form can show.
// A text table's int16 length is written as the text's byte length divided
// by its cell width (for UTF-8 and UTF-16 texts: bytes or 16-bit units).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using Bytes = std::string;
using Set = std::array<uint32_t, 8>;  // word 0 least significant

// ASCII (or UTF-8 when unicode) to cells of `width` bytes. Plain text: every
// byte becomes one cell holding its code, little-endian. Unicode: width 1
// keeps the UTF-8 bytes, width 2 gives UTF-16 little-endian units (surrogate
// pairs above U+FFFF), width 4 one little-endian code point per cell.
Bytes encode_text(const std::string& text, int width, bool unicode = false);

// Little-endian integers, for patches and hand-made records.
Bytes le16(int16_t v);
Bytes le32(int32_t v);
Bytes le64(int64_t v);

// ---- Dictionary area -------------------------------------------------------

struct StepSpec {
  std::string name;
  uint64_t stamp = 0;
  uint64_t stamp_2 = 0;
  int16_t first_slot = 0;
  int16_t last_slot = 0;
  int16_t attribute_count = 0;
  int16_t first_template = 0;
  int16_t last_template = 0;
  int16_t template_cell_base = 0;
  int32_t template_set_base = 0;
  int32_t template_chunk_base = 0;
};

struct SlotSpec {
  int32_t definition = 0;
  int16_t reference_capacity = 0;
};

struct AttributeDefSpec {
  std::string name;
  int16_t first_descriptor = 0;
  int16_t last_descriptor = 0;
};

struct DescriptorSpec {
  std::string name;
  int16_t group = 0;
  int16_t bit_position = 0;
  int16_t bit_width = 0;
  int16_t mask_index = 0;
  int16_t first_value_name = 0;
  int16_t value_count = 0;
  int16_t kind = 0;
};

struct ValueNameSpec {
  std::string name;
  int16_t position = 0;
  int32_t value = 0;
};

struct ValueRangeSpec {
  int16_t low_bit = 0;
  int16_t high_bit = 0;
  int16_t group = 0;
  int16_t head = 0;
};

struct SortedNameSpec {
  std::string name;
  int32_t value = 0;
  int32_t rank = 0;
};

// Every table lists its elements from element 0 on (element 0 included, as
// stored); an empty vector is written as one zeroed element (last index 0).
// Names are encoded as application text (char_width, text_is_unicode) and
// go into one name pool, without terminators, in the order steps, attribute
// definitions, descriptors, value names, sorted names.
struct DictionarySpec {
  std::vector<StepSpec> steps;  // element 0 is not a step
  std::vector<SlotSpec> slots;
  std::vector<AttributeDefSpec> attribute_defs;
  std::vector<DescriptorSpec> descriptors;
  std::vector<ValueNameSpec> value_names;
  std::vector<Set> set_constants;
  std::vector<ValueRangeSpec> value_ranges;
  std::vector<SortedNameSpec> sorted_names;
};

// ---- Template area ---------------------------------------------------------

struct TemplateCellSpec {
  int32_t set_index = 0;
  int32_t chunk_index = 0;
  int32_t length = 0;
  int32_t capacity = 0;
};

struct TemplateSpec {
  std::vector<int16_t> index_rows;       // the +6 field of each 12-byte template_index entry
  std::vector<TemplateCellSpec> cells;
  std::vector<Set> sets;
  std::vector<std::array<uint8_t, 16>> chunks;

  // Appends `text` as consecutive chunks (the last one zero-padded) and
  // returns the number of the first; an empty text appends nothing and
  // returns the number the next chunk would get.
  int32_t add_text(const Bytes& text);
};

// A tree-grammar area without entries: one block with entry count 0 at +0
// and the format version at +32. For unit_areas[72].
Bytes empty_tree_grammar_area(int32_t version = 4);

// ---- The whole file --------------------------------------------------------

// Where build() put things, for tests that cut or corrupt a file. Every
// value is an absolute file offset (0 for a part that was not written).
// The file is: header at 0; table section at 1024; then, each starting on a
// 1024-byte boundary, the dictionary area, the template area and the unit
// areas by header field; then the scripts end to end, the last one ending
// the file.
struct Layout {
  int64_t table_section = 0;
  int64_t keyword_lengths = 0, keyword_texts = 0;
  int64_t message_lengths = 0, message_texts = 0;
  int64_t text_index = 0;
  int64_t ascii_table = 0, message_table = 0;
  int64_t dictionary_area = 0;
  int64_t template_area = 0;
  std::vector<int64_t> scripts;  // offset of each script text
  int64_t file_size = 0;

  int64_t secondary_table = 0;                 // its (empty) lengths and texts
  std::map<std::pair<int, int>, int64_t> texts;  // each text-index text
  std::map<int, int64_t> unit_areas;           // header field -> area offset
  int64_t name_pool = 0;                       // first byte of the dictionary's name pool
  std::vector<int64_t> dictionary_tables;      // file offset of the first block of each of the eight tables, in area order
  std::vector<int64_t> template_tables;        // the same for the four template tables
};

// Block-structured area writer: block 0 is the area's header (zeroed); each
// table added starts on its own fresh block. Also serves the encoders of
// other areas (compiled units) kept in tests/support.
struct TableRange {
  int32_t first_block = 0, last_block = 0, last_index = -1;
};
class AreaWriter {
 public:
  AreaWriter();
  // Packs the elements (element_size bytes each, concatenated) floor(1024 /
  // element_size) to a block from the next free block. No elements: one
  // zeroed block and last index -1.
  TableRange add_table(const Bytes& elements, int element_size);
  // Whole blocks holding `bytes` (at least one block); last_index is unset (-1).
  TableRange add_blocks(const Bytes& bytes);
  // Writes {first, last, last index} (12 bytes) at `offset` of block 0.
  void put_range(int offset, const TableRange& range);
  void put32(int64_t offset, int32_t value);
  const Bytes& bytes() const { return bytes_; }
  int32_t block_count() const { return static_cast<int32_t>(bytes_.size() / 1024); }

 private:
  Bytes bytes_;
};

class AppBuilder {
 public:
  int16_t char_width = 1;
  int16_t message_char_width = 1;
  int16_t text_is_unicode = 0;
  int32_t max_text_length = 1024;

  std::map<int, std::string> keywords;             // application text
  std::map<int, Bytes> keywords_raw;               // encoded bytes, length = bytes / char_width
  std::map<int, std::string> messages;             // message text
  std::map<int, Bytes> messages_raw;               // encoded bytes, length = bytes / message_char_width
  std::map<std::pair<int, int>, std::string> texts;  // text index (group, item), application text

  // Character tables: cell n holds the character for ASCII code n; by
  // default the code itself in width bytes. Overrides by cell.
  std::map<int, Bytes> ascii_cells_raw;
  std::map<int, Bytes> message_cells_raw;

  // Scripts: application text. The header's default script (+88) is
  // scripts[default_script]; entry n (1-based) of the entry table is
  // scripts[script_entries[n - 1]]. Index -1 (or any index without a
  // script) writes offset 0. At most 67 entries fit in the header; K is
  // written as script_entry_count says even when it claims more.
  std::vector<std::string> scripts;
  int default_script = 0;
  std::vector<int> script_entries;
  int64_t script_entry_count = -1;  // K as written; -1: script_entries.size()

  bool has_dictionary = true;
  DictionarySpec dictionary;
  bool has_templates = true;
  TemplateSpec templates;

  // ---- Odd files ----
  // Entry counts as written; -1: one past the highest entry given. A count
  // above that writes empty entries, one below it leaves entries out.
  int32_t keyword_count = -1;
  int32_t message_count = -1;
  int32_t text_index_size = 3520;  // +108 of the table section; the index itself is 3520 bytes
  // Replaces text-index entries {offset in the section, byte length}.
  std::map<std::pair<int, int>, std::pair<int32_t, int32_t>> text_index_raw;
  // Unit areas written as given, keyed by their header field (16, 24, 32,
  // 40, 56, 64 or 72); each is placed on a block boundary. A key of 48 or 80
  // adds a hand-made template or dictionary area whose offset replaces the
  // built one in the header.
  std::map<int, Bytes> unit_areas;
  // Bytes written over the built file, in this order: relative to the table
  // section, to the dictionary area, to the template area, then absolute
  // offsets (the file grows with zeros when a patch lies past its end).
  std::map<int64_t, Bytes> section_patches;
  std::map<int64_t, Bytes> dictionary_patches;
  std::map<int64_t, Bytes> template_patches;
  std::map<int64_t, Bytes> patches;
  int64_t truncate_to = -1;  // cut the file to this size after patching

  Bytes build(Layout* layout = nullptr) const;
  // Builds and writes the file; false when it cannot be written.
  bool write(const std::string& path, Layout* layout = nullptr) const;
};

// ---- The standard application ---------------------------------------------
//
// Keywords and messages for everything the runtime uses; the full list is
// at the top of standard_application.cpp. In short:
// - char_width 1, message_char_width 1, plain text, max_text_length 8192.
// - Script punctuation: line end "\n", blanks " \t\n", field delimiter "'",
//   text closers "'\n", false "N", true "Y", end marker "$"; command words
//   as standard_keyword() gives them (12 ANALYSE, 13 LOAD, 14 TRANSFORM,
//   15 SAVE, 16 GENERATE, 18 OUTPUT, 19 RECORDS-OUT, 20 SAVE-KEYS,
//   21 LOAD-KEYS, 127 RECORDS-IN, 128 TEXT-OUT, 129 TEXT-IN; 17 BINARY,
//   22 ADD, 23 REPLACE). Keywords 0..139 exist; unused ones read "{n}".
// - Every message text carries its own number, "[n]" followed by a line end
//   for plain messages and "[n] line " for those written with the script
//   line number (118-121, 123-125, 127, 149, 150), so a test can read
//   standard error. Messages 0..199 exist. Message 0 is one NUL character,
//   1 is dir + "/", 39 is empty (inline F fields), 40 "%D%B.out"; the path
//   messages (14, 15, 29, 31, 35, 36, 43, 44) name files in `dir` and end
//   in a NUL (see StandardPaths).
// - Text index: (16, 1..8) "HEADING-16-i", (17, 1..22) "LABEL-17-i",
//   (5, 7) and (5, 8) "LABEL-5-i".
// - Dictionary: steps 1 "ANALYSE", 2 "TREES", 3 "OUTPUT" (stamp 1000 + s,
//   stamp_2 2000 + s), each with the attributes FLAGS (flags), CAT (enum
//   NOUN/VERB/ADJ), COUNT (16-bit integer), TEXT (text), REF (node
//   reference, capacity 1) and WORD (sorted value APPLE/ZEBRA/MANGO).
// - Templates: one row (row 1) per step, with a set in every cell and the
//   text "TEMPLATE-TEXT-STEP-s" in the TEXT cell.
// - No scripts: a test sets `scripts` (script 0 is the default script).
struct StandardPaths {
  std::string listing;      // message 31
  std::string title;        // message 35
  std::string lookup;       // message 36
  std::string records_in;   // message 14
  std::string records_out;  // message 15
  std::string output;       // message 29
  std::string text_in;      // message 43
  std::string text_out;     // message 44
};
AppBuilder standard_application(const std::string& dir, StandardPaths* paths = nullptr);

// Command words of the standard application, by keyword number.
std::string standard_keyword(int keyword);

// Writes commands in the standard application's script syntax:
//   Script s; s.command(13).f("forest.txt"); s.end();
// gives "'LOAD' 'forest.txt'\n$". Every command after the first starts on a
// new line, so command n stands on script line n unless line() adds more;
// fields are separated by one blank.
class Script {
 public:
  Script& command(int keyword);        // the command word as a C field, on a new line
  Script& word(const std::string& w);  // any C field word, on a new line
  Script& c(const std::string& text);  // 'text'
  Script& f(const std::string& text);  // inline F field 'text'
  Script& numbered(int32_t number);    // numbered F field: ' then the digits and a blank
  Script& b(bool flag);                // 'Y' or 'N'
  Script& l(int32_t number);           // digits and the blank that ends them
  Script& raw(const std::string& text);
  Script& line();                      // a line end
  Script& end();                       // the end marker, on a new line
  const std::string& text() const { return text_; }

 private:
  void separate();      // a blank unless at the start of a line
  void start_line();    // a line end unless at the start of the script or of a line
  std::string text_;
};

// Writes a lookup file of numbered F texts in the standard application's
// message text: one line "<n>:<text>\n" per entry. False when it cannot be
// written.
bool write_lookup_file(const std::string& path, const std::map<int32_t, std::string>& entries);

}  // namespace fixture

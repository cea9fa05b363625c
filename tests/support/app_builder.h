// The fixture builder: writes application files, command scripts and lookup
// files for tests and benchmarks. Its encoders follow the file formats as
// documented for application authors, independently of the loaders in src/,
// so that a misread layout fails a test instead of being mirrored.
//
// Texts are given as ASCII and encoded at build time: application text in
// cells of char_width bytes (little-endian code, or UTF-8 / UTF-16 when
// text_is_unicode is set), message text in cells of message_char_width bytes.
// The *_raw maps take bytes as they stand, for texts no ASCII form can show.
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

// ASCII (or UTF-8 when unicode) to cells of `width` bytes.
Bytes encode_text(const std::string& text, int width, bool unicode = false);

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
// stored); names go into one name pool in the order met.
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
};

// ---- The whole file --------------------------------------------------------

// Where build() put things, for tests that cut or corrupt a file.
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
  // scripts[script_entries[n - 1]]. Index -1 writes offset 0.
  std::vector<std::string> scripts;
  int default_script = 0;
  std::vector<int> script_entries;
  int64_t script_entry_count = -1;  // K as written; -1: script_entries.size()

  bool has_dictionary = true;
  DictionarySpec dictionary;
  bool has_templates = true;
  TemplateSpec templates;

  Bytes build(Layout* layout = nullptr) const;
  // Builds and writes the file; false when it cannot be written.
  bool write(const std::string& path, Layout* layout = nullptr) const;
};

// ---- The standard application ---------------------------------------------
//
// Keywords and messages for everything the runtime uses. Every message text
// carries its own number, "[n]" followed by a line end for plain messages
// and "[n] line " for those written with the script line number, so a test
// can read standard error. Paths (listing, title, lookup file) lie in `dir`.
// Script punctuation: line end "\n", blanks " \t\n", field delimiter "'",
// text closers "'\n", false "N", true "Y", end marker "$"; command words as
// in StandardWords below. The dictionary has steps "ANALYSE", "TREES" and
// "OUTPUT" with a few attributes each; the template area has one row per step.
struct StandardPaths {
  std::string listing;  // message 31
  std::string title;    // message 35
  std::string lookup;   // message 36
};
AppBuilder standard_application(const std::string& dir, StandardPaths* paths = nullptr);

// Command words of the standard application, by keyword number.
std::string standard_keyword(int keyword);

// Writes commands in the standard application's script syntax:
//   Script s; s.command(13).f("forest.txt"); s.end();
class Script {
 public:
  Script& command(int keyword);        // the command word as a C field
  Script& word(const std::string& w);  // any C field word
  Script& c(const std::string& text);
  Script& f(const std::string& text);
  Script& b(bool flag);
  Script& l(int32_t number);
  Script& raw(const std::string& text);
  Script& line();                      // a line end
  Script& end();                       // the end marker
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace fixture

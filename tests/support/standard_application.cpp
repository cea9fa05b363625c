// The standard application: one application that every end-to-end and
// loader test can start from, changing only what the test is about.
//
// Table section: char_width 1, message_char_width 1, plain text,
// max_text_length 8192; identity character tables.
//
// Keywords 0..139 (application text):
//   script     0 "\n" line end, 2 " " blank, 3 "$" end marker, 7 "'" field
//              delimiter, 8 " \t\n" blanks, 9 "'\n" text closers, 10 "N"
//              false, 11 "Y" true
//   numbers    4 "0123456789" digits, 5 "0123456789-" integer characters,
//              6 "0123456789-+.eE" real characters, 25 "#OVERFLOW#",
//              43 " " escape limit (bytes below a blank are escaped)
//   commands   12 ANALYSE, 13 LOAD, 14 TRANSFORM, 15 SAVE, 16 GENERATE,
//              18 OUTPUT, 19 RECORDS-OUT, 20 SAVE-KEYS, 21 LOAD-KEYS,
//              127 RECORDS-IN, 128 TEXT-OUT, 129 TEXT-IN; form word 17
//              BINARY; mode words 22 ADD, 23 REPLACE
//   listing    42 "Input: ", 130 "." group separator
//   dumps      45 "EMPTY", 46 "KEYS", 48 "[", 49 "]", 50 "(", 51 ")",
//              52 ",", 53 "?", 56 "FOREST", 57 "ROOTS", 58 "NODES",
//              59 "\\v" hex prefix (a backslash and a v, as the forest
//              writer puts it before hex texts), 60 "KEYTABLE", 84 ")", 85 ","
//   others     "{n}" (distinct, never punctuation of the script)
//
// Messages 0..199 (message text): 0 one NUL character (the terminator);
// 1 dir + "/" (prefix of flag-0 file names); paths ending in a NUL: 14
// dir/records-in.dat, 15 dir/records-out.dat, 29 dir/output.txt, 31
// dir/listing.txt, 35 dir/title.txt, 36 dir/lookup.txt, 43 dir/text-in.txt,
// 44 dir/text-out.txt; 39 "" (inline F fields); 40 "%D%B.out" (default
// output path: input directory, base name, ".out"); 41 "/", 42 "."; 45 "%D",
// 46 "%N", 47 "%B" placeholders, 48 "noname"; 49 "time ", 52 "m", 53 "s";
// 74 "\n"; 75 "0123456789-"; 76 ":"; messages written with the script line
// (118, 119, 120, 121, 123, 124, 125, 127, 149, 150) "[n] line "; every other
// message "[n]\n".
//
// Text index: (16, 1..8) "HEADING-16-i"; (17, 1..22) "LABEL-17-i"; (5, 7)
// "LABEL-5-7", (5, 8) "LABEL-5-8".
//
// Dictionary: steps 1 ANALYSE, 2 TREES, 3 OUTPUT (entry 0 a dummy); step s
// has stamp 1000 + s, stamp_2 2000 + s, the six attributes below in slots
// 6(s-1)+1 .. 6s, template entry s (row 1), template_cell_base 6(s-1),
// set and chunk bases 0. Attributes (attribute_defs 1..6, one descriptor
// each, descriptor d = attribute d, group d, value range d = {0, 256, d, d}
// except the text attribute's {0, 0, 4, 4}):
//   1 FLAGS  kind 512, bits 0..7, mask 1; value names 1..3 F-A, F-B, F-C
//            (position 0, masks 1, 2, 4)
//   2 CAT    kind 1024, bits 0..7, mask 1; value names 4..6 NOUN, VERB,
//            ADJ (position 0, values 1, 2, 3)
//   3 COUNT  kind 2048, bits 0..15 (sign-extended), mask 2
//   4 TEXT   kind 16384 (a text attribute), mask 0
//   5 REF    kind 128, bits 0..31, mask 3; its slots have reference_capacity 1
//   6 WORD   kind 256, bits 0..7, mask 1; value names 7 {value 1} and 8
//            {value 3}: sorted_names 1..3 = APPLE (1), ZEBRA (2), MANGO (3)
//            by value, ranks 1, 3, 2 (name order APPLE, MANGO, ZEBRA)
// Set constants: 0 empty, 1 bits 0..7, 2 bits 0..15, 3 word 0, 4 every bit.
//
// Templates: template_index 1..3 = row 1; cells 6..23 (6 per step, cell 6s
// + a for attribute a = 0..5 of step s); template set k + 1 for cell k (set
// index 0 is never used; set 0 is empty): FLAGS {F-B}, CAT value s, COUNT
// 10s, TEXT the text "TEMPLATE-TEXT-STEP-s" (20 bytes, capacity 48), REF
// empty, WORD value 2 (ZEBRA).
#include <string>

#include "support/app_builder.h"

namespace fixture {
namespace {

const std::map<int, std::string>& standard_keywords() {
  static const std::map<int, std::string> table = [] {
    std::map<int, std::string> k;
    for (int n = 0; n < 140; ++n) k[n] = "{" + std::to_string(n) + "}";
    k[0] = "\n";
    k[2] = " ";
    k[3] = "$";
    k[4] = "0123456789";
    k[5] = "0123456789-";
    k[6] = "0123456789-+.eE";
    k[7] = "'";
    k[8] = " \t\n";
    k[9] = "'\n";
    k[10] = "N";
    k[11] = "Y";
    k[12] = "ANALYSE";
    k[13] = "LOAD";
    k[14] = "TRANSFORM";
    k[15] = "SAVE";
    k[16] = "GENERATE";
    k[17] = "BINARY";
    k[18] = "OUTPUT";
    k[19] = "RECORDS-OUT";
    k[20] = "SAVE-KEYS";
    k[21] = "LOAD-KEYS";
    k[22] = "ADD";
    k[23] = "REPLACE";
    k[25] = "#OVERFLOW#";
    k[42] = "Input: ";
    k[43] = " ";
    k[45] = "EMPTY";
    k[46] = "KEYS";
    k[48] = "[";
    k[49] = "]";
    k[50] = "(";
    k[51] = ")";
    k[52] = ",";
    k[53] = "?";
    k[56] = "FOREST";
    k[57] = "ROOTS";
    k[58] = "NODES";
    k[59] = "\\v";
    k[60] = "KEYTABLE";
    k[84] = ")";
    k[85] = ",";
    k[127] = "RECORDS-IN";
    k[128] = "TEXT-OUT";
    k[129] = "TEXT-IN";
    k[130] = ".";
    return k;
  }();
  return table;
}

Set word0(uint32_t v) {
  Set s{};
  s[0] = v;
  return s;
}

DictionarySpec standard_dictionary() {
  DictionarySpec d;
  const char* step_names[] = {"ANALYSE", "TREES", "OUTPUT"};
  d.steps.push_back(StepSpec{});  // entry 0 is not a step
  for (int s = 1; s <= 3; ++s) {
    StepSpec step;
    step.name = step_names[s - 1];
    step.stamp = 1000 + s;
    step.stamp_2 = 2000 + s;
    step.first_slot = static_cast<int16_t>(6 * (s - 1) + 1);
    step.last_slot = static_cast<int16_t>(6 * s);
    step.attribute_count = 6;
    step.first_template = static_cast<int16_t>(s);
    step.last_template = static_cast<int16_t>(s);
    step.template_cell_base = static_cast<int16_t>(6 * (s - 1));
    d.steps.push_back(step);
  }
  d.slots.push_back(SlotSpec{});
  for (int s = 1; s <= 3; ++s) {
    for (int a = 1; a <= 6; ++a) d.slots.push_back(SlotSpec{a, static_cast<int16_t>(a == 5 ? 1 : 0)});
  }
  const char* attr_names[] = {"FLAGS", "CAT", "COUNT", "TEXT", "REF", "WORD"};
  d.attribute_defs.push_back(AttributeDefSpec{});
  d.descriptors.push_back(DescriptorSpec{});
  d.value_ranges.push_back(ValueRangeSpec{});
  for (int a = 1; a <= 6; ++a) {
    d.attribute_defs.push_back(AttributeDefSpec{attr_names[a - 1], static_cast<int16_t>(a), static_cast<int16_t>(a)});
    d.value_ranges.push_back(ValueRangeSpec{0, static_cast<int16_t>(a == 4 ? 0 : 256), static_cast<int16_t>(a),
                                            static_cast<int16_t>(a)});
  }
  // name, group, bit_position, bit_width, mask_index, first_value_name, value_count, kind
  d.descriptors.push_back(DescriptorSpec{"FLAGS", 1, 0, 8, 1, 1, 3, 512});
  d.descriptors.push_back(DescriptorSpec{"CAT", 2, 0, 8, 1, 4, 3, 1024});
  d.descriptors.push_back(DescriptorSpec{"COUNT", 3, 0, 16, 2, 0, 0, 2048});
  d.descriptors.push_back(DescriptorSpec{"TEXT", 4, 0, 0, 0, 0, 0, 16384});
  d.descriptors.push_back(DescriptorSpec{"REF", 5, 0, 32, 3, 0, 0, 128});
  d.descriptors.push_back(DescriptorSpec{"WORD", 6, 0, 8, 1, 7, 0, 256});

  d.value_names = {{"", 0, 0},     {"F-A", 0, 1},  {"F-B", 0, 2}, {"F-C", 0, 4}, {"NOUN", 0, 1},
                   {"VERB", 0, 2}, {"ADJ", 0, 3},  {"", 0, 1},    {"", 0, 3}};
  d.sorted_names = {{"", 0, 0}, {"APPLE", 1, 1}, {"ZEBRA", 2, 3}, {"MANGO", 3, 2}};

  Set all;
  all.fill(0xFFFFFFFFu);
  d.set_constants = {Set{}, word0(0xFF), word0(0xFFFF), word0(0xFFFFFFFFu), all};
  return d;
}

TemplateSpec standard_templates() {
  TemplateSpec t;
  t.index_rows = {0, 1, 1, 1};
  t.sets.push_back(Set{});     // set 0: empty, never named by a cell
  t.chunks.push_back({});      // chunk 0 unused
  t.cells.resize(6);           // cells 0..5: row 0 of step 1, no template
  for (int s = 1; s <= 3; ++s) {
    const Set row_sets[6] = {word0(2), word0(static_cast<uint32_t>(s)), word0(static_cast<uint32_t>(10 * s)),
                             Set{},    Set{},                           word0(2)};
    for (int a = 0; a < 6; ++a) {
      TemplateCellSpec cell;
      cell.set_index = static_cast<int32_t>(t.sets.size());
      t.sets.push_back(row_sets[a]);
      if (a == 3) {
        std::string text = "TEMPLATE-TEXT-STEP-" + std::to_string(s);
        cell.chunk_index = t.add_text(text);
        cell.length = static_cast<int32_t>(text.size());
        cell.capacity = 48;
        t.add_text(std::string(48 - 32, '\0'));  // the third reserved chunk
      }
      t.cells.push_back(cell);
    }
  }
  return t;
}

std::string message_path(const std::string& dir, const std::string& name) {
  return dir + "/" + name;
}

}  // namespace

std::string standard_keyword(int keyword) {
  const auto& table = standard_keywords();
  auto it = table.find(keyword);
  return it == table.end() ? std::string() : it->second;
}

AppBuilder standard_application(const std::string& dir, StandardPaths* paths) {
  AppBuilder app;
  app.char_width = 1;
  app.message_char_width = 1;
  app.text_is_unicode = 0;
  app.max_text_length = 8192;
  app.keywords = standard_keywords();

  for (int n = 0; n < 200; ++n) app.messages[n] = "[" + std::to_string(n) + "]\n";
  for (int n : {118, 119, 120, 121, 123, 124, 125, 127, 149, 150}) {
    app.messages[n] = "[" + std::to_string(n) + "] line ";
  }
  StandardPaths p;
  p.listing = message_path(dir, "listing.txt");
  p.title = message_path(dir, "title.txt");
  p.lookup = message_path(dir, "lookup.txt");
  p.records_in = message_path(dir, "records-in.dat");
  p.records_out = message_path(dir, "records-out.dat");
  p.output = message_path(dir, "output.txt");
  p.text_in = message_path(dir, "text-in.txt");
  p.text_out = message_path(dir, "text-out.txt");
  const std::string nul(1, '\0');
  app.messages[0] = nul;
  app.messages[1] = dir + "/";
  app.messages[14] = p.records_in + nul;
  app.messages[15] = p.records_out + nul;
  app.messages[29] = p.output + nul;
  app.messages[31] = p.listing + nul;
  app.messages[35] = p.title + nul;
  app.messages[36] = p.lookup + nul;
  app.messages[39] = "";
  app.messages[40] = "%D%B.out";
  app.messages[41] = "/";
  app.messages[42] = ".";
  app.messages[43] = p.text_in + nul;
  app.messages[44] = p.text_out + nul;
  app.messages[45] = "%D";
  app.messages[46] = "%N";
  app.messages[47] = "%B";
  app.messages[48] = "noname";
  app.messages[49] = "time ";
  app.messages[52] = "m";
  app.messages[53] = "s";
  app.messages[74] = "\n";
  app.messages[75] = "0123456789-";
  app.messages[76] = ":";

  for (int i = 1; i <= 8; ++i) app.texts[{16, i}] = "HEADING-16-" + std::to_string(i);
  for (int i = 1; i <= 22; ++i) app.texts[{17, i}] = "LABEL-17-" + std::to_string(i);
  app.texts[{5, 7}] = "LABEL-5-7";
  app.texts[{5, 8}] = "LABEL-5-8";

  app.dictionary = standard_dictionary();
  app.templates = standard_templates();
  if (paths) *paths = p;
  return app;
}

}  // namespace fixture

// The application file: its 656-byte header, which locates every area, and
// the table section, which holds every text the program shows (keywords,
// messages, the text index), the two character tables and the widths of the
// two character sets. Loaded once at start-up; read by every subsystem.
#pragma once

#include <cstdint>
#include <ctime>

namespace korv {

inline constexpr int kApplicationHeaderSize = 656;
inline constexpr int kTableSectionHeaderSize = 200;
inline constexpr int kMaxScriptEntries = 67;  // (656 - 120) / 8 + 1
inline constexpr int kTextIndexGroups = 20;
inline constexpr int kTextIndexItems = 22;
inline constexpr int kTextIndexEntries = kTextIndexGroups * kTextIndexItems;  // 440 x 8 = 3520 bytes
inline constexpr int kListingLineSize = 1024;
inline constexpr int kTitleMaxBytes = 80;

// The area offsets copied from the header at start-up; 0 means no such area.
struct ApplicationAreas {
  int64_t generation_dictionary_area_offset = 0;  // +16
  int64_t text_dictionary_area_offset = 0;        // +24
  int64_t analysis_dictionary_area_offset = 0;    // +32
  int64_t generation_rules_area_offset = 0;       // +40
  int64_t template_area_offset = 0;               // +48
  int64_t tree_dictionary_area_offset = 0;        // +56
  int64_t analysis_rules_area_offset = 0;         // +64
  int64_t tree_grammar_area_offset = 0;           // +72
  int64_t dictionary_area_offset = 0;             // +80
  int64_t default_script_offset = 0;              // +88
  int64_t table_section_offset = 0;               // +96
  int64_t script_entry_count = 0;                 // +112, K
  int64_t script_entries[kMaxScriptEntries + 1] = {};  // entry n at +112 + 8n, n = 1..K
  int app_file_fd = -1;  // read-only descriptor kept for the whole run
};
extern ApplicationAreas areas;

// Decodes the 656-byte header into `areas` (not the descriptor). False when
// the magic is wrong or K lies outside 0..67.
bool decode_application_header(const uint8_t* header, ApplicationAreas* out);

// A table of texts laid end to end. Keyword lengths are held in bytes,
// message lengths in message characters.
struct TextTable {
  int32_t count = 0;
  const char** texts = nullptr;
  int32_t* lengths = nullptr;
  char* block = nullptr;
};

struct TextIndexEntry {
  int32_t offset = 0;  // in the table section
  int32_t length = 0;  // bytes; <= 0: no text
};

// Table-section state (static, owned by the application-file loader).
struct TableSection {
  bool loaded = false;
  int16_t char_width = 1;
  int16_t message_char_width = 1;
  int16_t text_is_unicode = 0;
  int32_t max_text_length = 0;
  TextTable keyword_table;
  TextTable message_table;
  char* ascii_char_table = nullptr;    // 256 cells of char_width bytes
  char* message_char_table = nullptr;  // 128 cells of message_char_width bytes
  TextIndexEntry text_index[kTextIndexEntries] = {};
  char app_path[4096] = {};  // to reopen the application file for text-index reads
  time_t start_time = 0;
  char title_text[kTitleMaxBytes] = {};
  int16_t title_text_len = 0;
  char listing_line[kListingLineSize] = {};
};
extern TableSection tables;

// Texts by number. A number outside the table reads as an empty text, so an
// application whose tables are shorter than the program's numbers cannot
// make it read outside them.
inline const char* keyword_text(int n) {
  return n >= 0 && n < tables.keyword_table.count ? tables.keyword_table.texts[n] : "";
}
inline int32_t keyword_length(int n) {  // bytes
  return n >= 0 && n < tables.keyword_table.count ? tables.keyword_table.lengths[n] : 0;
}
inline const char* message_text(int n) {
  return n >= 0 && n < tables.message_table.count ? tables.message_table.texts[n] : "";
}
inline int32_t message_length(int n) {  // message characters
  return n >= 0 && n < tables.message_table.count ? tables.message_table.lengths[n] : 0;
}
inline int32_t message_bytes(int n) { return message_length(n) * tables.message_char_width; }
// Cell n of the character tables: the character for ASCII code n.
inline const char* ascii_cell(int n) { return tables.ascii_char_table + n * tables.char_width; }
inline const char* message_cell(int n) {
  return tables.message_char_table + n * tables.message_char_width;
}

// Loads the table section of the application file at `path` (whose header
// must already be in `areas`), then the title file named by message 35.
// 1 loaded (also on a second call), 0 failed: unopenable file, wrong magic,
// or any size, offset or count that does not fit the file.
int load_application_tables(const char* path, char* title, int16_t* title_len);
// Releases the tables and brings this state back to its start-up values.
void free_application_tables();

// Copies text (group, item) of the text index into buf, at most capacity
// bytes; *count = bytes copied (0 when absent or unreadable).
void read_text_entry(int16_t group, int16_t item, char* buf, int32_t capacity, int16_t* count);
// The same, telling an unreadable application file apart from an absent
// text: -1 when the file cannot be opened or read, else the bytes copied.
// Reads through areas.app_file_fd when it is open, else reopens the file by
// its kept path.
int32_t copy_text_entry(int16_t group, int16_t item, char* buf, int32_t capacity);

// One listing line: data, ':' and two blanks (when len > 0), then the text.
// A closed listing is opened for it first by labelled_line_opener, when one
// is installed.
void list_labelled_text(int16_t group, int16_t item, const char* data, int16_t len);

// Numbered messages on standard error.
void print_message(int16_t n);
void print_message_with_number(int16_t n, int16_t v);
void print_message_with_int(int16_t n, int32_t v);
// Message 49, minutes, 52, seconds, 53, 74 in one write.
void report_elapsed_time();

// Copies message n into dst as a NUL-ended byte string cut at its first 0
// byte, for messages that name files. False when it does not fit.
bool message_as_path(int16_t n, char* dst, int32_t capacity);

}  // namespace korv

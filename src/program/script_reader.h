// The command script reader: reads the fields of the script's commands from
// command.script_fd, expands the file-name templates written in F fields into
// paths, and recognises the output-mode word of the output-text-file command.
//
// The script language has no character of its own: its punctuation is taken
// from the keyword table (line end 0, end marker 3, field delimiter 7, blanks
// 8, text closers 9, false 10, true 11). A single punctuation keyword is
// compared as one character: the character read equals the keyword when the
// keyword's first char_width bytes are the same bytes; an empty keyword
// equals nothing. Blanks (8) and closers (9) are sets of characters.
#pragma once

#include <cstdint>

namespace korv {

// Buffer sizes the caller provides for the fields.
inline constexpr int kScriptCTextBytes = 256;       // a C field holds at most 255 bytes
inline constexpr int kScriptFTextChars = 2047;      // an F field holds at most 2047 characters
inline constexpr int kScriptFTextBytes = 2048 * 4;  // room for 2048 characters of any width

// One field to read. The first pointer serves B (the flag) and F (the text);
// the length is the C byte length or the F length in message characters.
struct ScriptField {
  union {
    uint8_t* flag;  // B
    char* f_text;   // F, kScriptFTextBytes bytes
  };
  char* c_text;     // C, kScriptCTextBytes bytes
  int16_t* length;  // C and F
  int32_t* number;  // L

  static ScriptField b(uint8_t* flag) { return ScriptField{{flag}, nullptr, nullptr, nullptr}; }
  static ScriptField c(char* text, int16_t* len) {
    return ScriptField{{nullptr}, text, len, nullptr};
  }
  static ScriptField f(char* text, int16_t* len) {
    ScriptField field{{nullptr}, nullptr, len, nullptr};
    field.f_text = text;
    return field;
  }
  static ScriptField l(int32_t* number) {
    return ScriptField{{nullptr}, nullptr, nullptr, number};
  }
};

// Reader state (static). The last C and F fields are the ones the mode word
// and the expansion of a command refer to: a C field that met the end marker
// leaves them as they were.
struct ScriptReaderState {
  uint8_t script_field_started = 0;  // a C or F field met its first non-blank character
  uint8_t script_read_error = 0;     // the last -1 came from a failed read, not the end of the file
  const char* last_c_text = nullptr;
  int16_t last_c_len = 0;            // bytes
  const char* last_f_text = nullptr;
  int16_t last_f_len = 0;            // message characters
};
extern ScriptReaderState script_reader;

// Back to the start-up state.
void reset_script_reader();

// Reads n fields, field i of type types[i] (B flag, C short text, F file name
// or long text, L number) into fields[i]. 1 all read (also when n < 1); 0 a
// C field began with the end marker (earlier fields filled, later ones
// untouched); -1 any error, including the end of the script text or a read
// failure (script_read_error tells the two apart). Clears
// script_field_started and script_read_error on entry. The only message is
// 140, when the lookup file of numbered F fields cannot be opened.
//
// F text is always left in message characters, since every F field names a
// file: inline text whose character width differs from the message width is
// converted cell by cell through the character tables (cells 32 to 127), as
// the converted form is. A numbered F text is the rest of the lookup line
// after its key (number and key suffix), followed by the first character of
// message 0.
int16_t read_script_fields(int16_t n, ScriptField* fields, const char* types);

// Expands the F field read last into dst (kExpansionCapacity bytes):
// flag 0 starts with the default directory (message 1), and the directory
// placeholder then adds nothing; flag 1 starts empty and the directory
// placeholder adds the input file's directory. The name and base-name
// placeholders add the input file's name and base name. Message 0 is
// appended and counted in *len (message characters); one 0 byte follows,
// outside the count, so dst is always a NUL-ended path. 1 done; 0 refused
// because the path would not fit, with dst empty and *len = 0.
int expand_file_name(char* dst, int16_t* len, uint8_t flag);

// The flag-1 expansion of text (len message characters) into
// run.input.expanded_output_path and its length. 1 done, 0 refused (empty).
int expand_output_path(const char* text, int16_t len);

// The C field read last as the output-mode word: keyword 22 sets
// record_files.text_output_replace to 0, keyword 23 to 1, both returning 0; any other word
// returns -1 and leaves it unchanged.
int parse_output_mode();

}  // namespace korv

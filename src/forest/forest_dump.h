// The forest dump: a text file that holds one processing step's forest, its
// trees, every node reachable from them or from the key table with the
// node's attribute values written by name, and the key table.
// dump_forest_text writes it (the forest-save command, and the temporary
// file through which a forest passes between tree-grammar steps);
// load_forest_text reads it back into an emptied store. The punctuation is
// the keyword table's, names come from the dictionary's name pool and
// numbers are written in application digits.
//
// In the file a node is named by its dump number: the writer numbers the
// nodes 1, 2, 3 ... as the relayout does (tree nodes in prefix order, then
// referenced nodes breadth first, then key nodes and their references), and
// the reader places dump number n at record (n - 1) x (w + 1) +
// node_area_base, w being the attribute count of the dump's step, which is
// where a relayout to that step would put it. -99999 names a node that is
// not in the dump; it reads back as no node (0).
//
// A dump is untrusted input: every number, name and length is checked before
// it is used, and a dump that does not fit (a number out of range, more than
// 16 trees, an unknown name, a cut file) fails the load with its message.
#pragma once

#include <cstdint>
#include <cstring>

#include "forest/relayout.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"

namespace korv {

// The writer's buffer: written to the file whenever it is full and at the
// end, so a dump takes one write per 64 KiB.
inline constexpr int32_t kDumpBufferBytes = 64 * 1024;
// Lines are broken at the allowed places once they hold more than this.
inline constexpr int32_t kDumpLineBytes = 128;
// The dump number of a node that is not in the dump.
inline constexpr int32_t kNoDumpNumber = -99999;
// Bytes of the longest escape of a one-byte character kept in the table.
inline constexpr int32_t kDumpEscapeBytes = 8;

// Keywords below this number are kept ready in the writer's output.
inline constexpr int32_t kDumpKeywordSlots = 88;

// The writer's output: the buffer, with the byte count of the current line.
// `failed` is set by the first write that does not go through whole.
struct DumpOutput {
  int fd = -1;
  char buffer[kDumpBufferBytes] = {};
  int32_t used = 0;
  int32_t column = 0;
  bool failed = false;
  bool after_separator = false;  // the last thing written is a separator
  int64_t sent = 0;              // buffers handed to the file so far
  // When characters are one byte wide: each byte as format_char_escaped
  // writes it, worked out once per dump (dump_prepare_escapes).
  bool escapes_ready = false;
  uint8_t escape_length[256] = {};
  char escapes[256][kDumpEscapeBytes] = {};
  // With the escapes: the bytes whose escape is the byte itself.
  bool plain[256] = {};
  // With the escapes: the digits and the minus that format_app_int writes.
  bool digits_ready = false;
  char digits[10] = {};
  char minus = 0;
  // With the digits: the two digits of 0 ... 99, so a number is written two
  // digits at a time.
  char digit_pairs[100][2] = {};
  // The keywords the writer uses (those below kDumpKeywordSlots that are at
  // most 16 bytes long), each kept in 16 bytes so that one is copied into
  // the buffer as one fixed move; keyword_ready[k] is 0 for the others.
  uint8_t keyword_ready[kDumpKeywordSlots] = {};
  uint8_t keyword_bytes[kDumpKeywordSlots] = {};
  char keywords[kDumpKeywordSlots][16] = {};
};

// The writer looks up each attribute's ranges and every name once per
// dump; with use_plan clear it looks them up as it goes (tests compare the
// two).
struct DumpWriterState {
  bool use_plan = true;
  // The escape, digit and keyword tables of the output, and a node's cells
  // read as one array; with use_tables clear every character is escaped,
  // every number formatted, every keyword and cell looked up as it is
  // written (tests compare the two).
  bool use_tables = true;
  // The whole forest numbered before anything is written; when clear, the
  // references of each node are numbered as the writer comes to it (tests
  // compare the two).
  bool number_first = false;
};
extern DumpWriterState dump_writer;
// Test reset: use_plan and use_tables set again, number_first clear.
void reset_dump_writer();

// Writes the current forest (run.forest, in `step`'s layout: the command
// loop relayouts to it first) as a forest dump at path. 1 when the whole
// file was written; 0 when it could not be created (message 98, nothing
// written), when a write failed or the disk was full, or when the forest
// does not hold together (message 98). The file is created without
// following a symbolic link at path, truncated, and a new one gets mode 0666
// less the user's umask. The forest is left as it was.
int32_t dump_forest_text(int16_t step, const char* path);
// The same dump written to fd, a file the caller has created and opened for
// writing (its mode is left as the caller made it); fd is closed. 1 when the
// whole dump was written and the file closed, else 0 (message 98).
int32_t dump_forest_to_file(int16_t step, int fd);

// The dump of a forest fresh from compact_forest_in_step (numbering its
// result): the bytes dump_forest_text writes of that forest, without
// numbering it again. Returns and messages as dump_forest_text.
int32_t dump_compacted_forest_text(int16_t step, const char* path, const ForestNumbering& numbering);

// Replaces the forest by the dump's forest. *step is the current forest's
// step on entry (below 1: there is no forest yet) and becomes the dump's
// step, or -1 when the load failed (the messages are printed; what was read
// so far stays in the store and the caller ends the run). On success the
// dump's step's values are selected in run.step, the trees are sequences
// 0 ... trees - 1 from position 1, base_tops are the tops of what was
// loaded, and the store's tops and marks are set at base_tops, so that
// nothing made later overwrites a loaded node. counts is not written.
void load_forest_text(int16_t* step, const char* path, DictionaryCounts* counts);

// One node's value list: kw2 n kw2 (n > 0), kw2 kw2 (n == 0) or nothing
// (n < 0), then kw50, the items of the step's attributes and kw84. Node
// references are written by their number under `numbering` and kw2, -99999
// for a node it does not hold; with numbering null a reference field is
// written empty (the key-table dump's form). Used by the forest dump and
// the text form of the key-table dump.
void write_forest_node_text(DumpOutput* out, int32_t dump_number, int32_t node, int16_t step,
                            const ForestNumbering* numbering);

// Output helpers of the dump writers. dump_put appends n bytes; the
// writer calls it for every keyword, name, number and character, so what
// fits the buffer is copied here and only a full buffer goes to the file.
void dump_put_through(DumpOutput* out, const char* bytes, int32_t n);
inline void dump_put(DumpOutput* out, const char* bytes, int32_t n) {
  out->after_separator = false;
  if (n <= 0) return;
  if (n <= 16 && n <= kDumpBufferBytes - out->used) [[likely]] {
    char* dst = out->buffer + out->used;
    for (int32_t i = 0; i < n; ++i) dst[i] = bytes[i];
    out->used += n;
    out->column += n;
    return;
  }
  dump_put_through(out, bytes, n);
}
inline void dump_put_keyword(DumpOutput* out, int16_t k) {
  // A prepared keyword: 16 bytes moved when the buffer has room for them,
  // of which its length counts.
  if (k >= 0 && k < kDumpKeywordSlots && out->keyword_ready[k] != 0 && kDumpBufferBytes - out->used >= 16)
      [[likely]] {
    const int32_t n = out->keyword_bytes[k];
    std::memcpy(out->buffer + out->used, out->keywords[k], 16);
    out->used += n;
    out->column += n;
    out->after_separator = false;
    return;
  }
  dump_put(out, keyword_text(k), keyword_length(k));
}
// A line break when the line holds more than 128 bytes; the count restarts
// at the line break's length.
void dump_break_if_long(DumpOutput* out);
// A line break; the count restarts at 0.
void dump_line_break(DumpOutput* out);
// Writes everything buffered; false when any write of the output failed.
bool dump_flush(DumpOutput* out);
// Fills the keyword table of out, and its escape and digit tables from the
// character tables (one-byte characters only; else every character is
// escaped and every number formatted as it is written). With
// dump_writer.use_tables clear, none is filled.
void dump_prepare_escapes(DumpOutput* out);
// The character at ch (char_width bytes) as format_char_escaped writes it.
void dump_put_escaped_char(DumpOutput* out, const char* ch);
// Each whole character of the n bytes at text, as dump_put_escaped_char
// writes it.
void dump_put_escaped_text(DumpOutput* out, const char* text, int32_t n);
// v as format_app_int writes it.
void dump_put_int(DumpOutput* out, int32_t v);

// Reads the items of one node's value list from the open scan file: from
// after the list's kw50 up to its closing kw51, which is left unread. The
// values go to node (of `step`'s layout; w = its attribute count, node
// references placed as dump numbers). dump_number is the value of the
// messages. 0, or -1 after the failure was reported and the scan file closed.
int32_t read_forest_node_values(int32_t node, int32_t dump_number, int16_t step);

// How read_dump_tree_body hands a tree's nodes on: node(ctx, n) for each
// node's dump number, in prefix order (false refuses the number: the scan
// file is closed, with message bad_number when it is not 0), and close(ctx)
// where a node's subtree ends. Expected keywords that are missing fail with
// message bad_tree (0: silently).
struct DumpTreeVisitor {
  bool (*node)(void* ctx, int32_t dump_number);
  void (*close)(void* ctx);
  void* ctx;
  int16_t bad_number;
  int16_t bad_tree;
};

// Reads one tree body of a forest dump from the open scan file: from its
// first node number up to and including the tree's closing kw51. 0, or -1
// when it failed (reported as the visitor says, the scan file closed).
int32_t read_dump_tree_body(const DumpTreeVisitor& visit);

// The record of dump number n in a forest of width w: (n - 1) x (w + 1) +
// node_area_base; false when n < 1 or the node would not fit 32-bit
// record numbers.
bool dump_number_record(int32_t n, int32_t w, int32_t* record);

}  // namespace korv

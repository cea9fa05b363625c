#include "forest/forest_graft.h"

#include <sys/stat.h>

#include <climits>
#include <cstring>

#include "forest/dump_scanner.h"
#include "forest/field_walk.h"
#include "forest/forest_dump.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/text.h"

namespace korv {

namespace {

enum : int16_t {
  kEmptyTree = 45,
  kBracketClose = 49,
  kListOpen = 50,
  kListClose = 51,
  kListSeparator = 52,
  kForestDump = 56,
  kTreeSection = 57,
  kNodeSection = 58,
};
constexpr int16_t kMsgLookupSwitch = 39;

// The file name of the node text as a NUL-ended byte string; false when
// there is none that may be opened.
bool graft_path(int32_t length, const char* text, char* path) {
  if (length <= 0 || length >= kGraftTextMax) return false;
  int32_t n = 0;
  if (message_length(kMsgLookupSwitch) == 0) {
    for (int32_t i = 0; i < length; ++i) {
      if (text[i] == '\0') return false;
      path[n++] = text[i];
    }
  } else {
    const int32_t w = tables.char_width > 0 ? tables.char_width : 1;
    if (tables.ascii_char_table == nullptr) return false;
    for (int32_t i = 0; i + w <= length; i += w) {
      int32_t code = -1;
      for (int32_t c = 32; c < 128 && code < 0; ++c) {
        if (std::memcmp(text + i, ascii_cell(c), static_cast<size_t>(w)) == 0) code = c;
      }
      if (code < 0) break;
      path[n++] = static_cast<char>(code);
    }
  }
  path[n] = '\0';
  return n > 0;
}

struct Graft {
  int32_t w = 0;           // attribute count of the step
  int32_t first = 0;       // record of the first node made
  int32_t made = 0;        // nodes made so far
  int32_t limit = 0;       // the largest dump number accepted
  int32_t open = 0;        // nodes written and not yet closed
  bool writing = false;    // the tree being read is the one grafted
};

// The record of dump number n, making the nodes up to it; 0 when n is not
// accepted (or a node could not be made where the graft's nodes lie).
int32_t node_of(Graft& g, int32_t n) {
  if (n < 1 || n > g.limit) return 0;
  while (g.made < n) {
    int32_t node = 0, none = 0;
    make_node(&node, 0, &none);
    const int64_t expected = static_cast<int64_t>(g.first) + static_cast<int64_t>(g.made) * (g.w + 1);
    if (g.made == 0) {
      g.first = node;
    } else if (node != expected) {
      return 0;
    }
    if (node <= 0) return 0;
    ++g.made;
  }
  return static_cast<int32_t>(g.first + static_cast<int64_t>(n - 1) * (g.w + 1));
}

// The record a node made by the graft had in the dump reader's placement
// (dump number m at (m - 1) x (w + 1) + node_area_base) becomes the node
// made for m, or no node.
uint32_t graft_reference(const Graft& g, uint32_t placed) {
  const int64_t offset = static_cast<int64_t>(static_cast<int32_t>(placed)) - tree_state.node_area_base;
  if (offset < 0 || offset % (g.w + 1) != 0) return 0;
  const int64_t m = offset / (g.w + 1) + 1;
  if (m > g.made) return 0;
  return static_cast<uint32_t>(g.first + (m - 1) * (g.w + 1));
}

// Rewrites the node-reference fields of `node` from the reader's placement
// to the graft's nodes.
void place_references(const Graft& g, int32_t node, int16_t step) {
  const StepDescriptor* s = dictionary.step_table.at(step);
  if (s == nullptr) return;
  for (int32_t a = 0; a < g.w; ++a) {
    const StepAttributeSlot* slot = dictionary.step_attribute_slots.at(static_cast<int64_t>(s->first_slot) + a);
    const AttributeDef* A =
        slot != nullptr ? dictionary.attribute_defs.at(static_cast<int16_t>(slot->definition & 0xFFFF)) : nullptr;
    if (A == nullptr) continue;
    ValueSet set = *get_node_attr_set(node, static_cast<int16_t>(a));
    bool changed = false;
    for (int32_t d = A->first_descriptor; d <= A->last_descriptor; ++d) {
      const AttributeDescriptor* D = field_descriptor(d);
      if (D == nullptr || D->kind != AK_NODE_REF || D->bit_position < 0 || D->bit_position > 255) continue;
      const ValueSet& mask = descriptor_mask(*D);
      const ValueSet part = set_and(set, mask);
      if (set_is_empty(part)) continue;
      ValueSet v = {};
      v.words[0] = graft_reference(g, field_word0(*D, part));
      if (D->bit_position > 0) shift_value_set(v.words, static_cast<int16_t>(-D->bit_position));
      for (int i = 0; i < 8; ++i) set.words[i] = (set.words[i] & ~mask.words[i]) | (v.words[i] & mask.words[i]);
      changed = true;
    }
    if (changed) *get_node_attr_set_for_write(node, static_cast<int16_t>(a)) = set;
  }
}

void put(Graft& g, int32_t value) {
  if (!g.writing) return;
  tree_state.value_register = value;
  append_sequence_value();
  g.open += value == -1 ? -1 : 1;
}

// One tree body, up to and including the tree's closing keyword; only the
// grafted tree is written. 0, or -1 on a syntax error or a dump number that
// is not accepted (the scan file is closed then).
int32_t read_tree_body(Graft& g) {
  const DumpTreeVisitor visit{[](void* ctx, int32_t n) {
                                Graft& graft = *static_cast<Graft*>(ctx);
                                if (!graft.writing) return true;
                                const int32_t node = node_of(graft, n);
                                if (node <= 0) return false;
                                put(graft, node);
                                return true;
                              },
                              [](void* ctx) { put(*static_cast<Graft*>(ctx), -1); }, &g, 0, 0};
  return read_dump_tree_body(visit);
}

// The graft proper: 0 when the file was read to the node section's end,
// -1 when it stopped early.
int32_t graft(Graft& g, int16_t tree, int16_t step) {
  if (expect_scan_keyword(kForestDump, 0, 0) < 0 || expect_scan_keyword(kListOpen, 0, 0) < 0) return -1;
  int16_t name_length = 0;
  if (read_scan_text_value(&name_length, kListSeparator) < 0) return -1;
  if (step < 1 || find_step_by_name(run.buffers.work_text, name_length) != step) return -1;
  if (expect_scan_keyword(kListSeparator, 0, 0) < 0 || expect_scan_keyword(kTreeSection, 0, 0) < 0 ||
      expect_scan_keyword(kListOpen, 0, 0) < 0 || skip_past_scan_keyword(kBracketClose) < 0 ||
      expect_scan_keyword(kListOpen, 0, 0) < 0) {
    return -1;
  }
  for (int32_t i = 1;; ++i) {
    g.writing = i == tree;
    const int32_t empty = peek_scan_keyword(kEmptyTree);
    if (empty < 0) return -1;
    if (empty == 0) {
      skip_scan_keyword(kEmptyTree);
      if (expect_scan_keyword(kListClose, 0, 0) < 0) return -1;
    } else if (read_tree_body(g) < 0) {
      return -1;
    }
    g.writing = false;
    const int32_t r = peek_scan_keyword(kListClose);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListClose);
      break;
    }
    if (expect_scan_keyword(kListSeparator, 0, 0) < 0 || skip_past_scan_keyword(kBracketClose) < 0 ||
        expect_scan_keyword(kListOpen, 0, 0) < 0) {
      return -1;
    }
  }
  if (g.made == 0) return 0;  // the tree is not in the dump, or empty: no values to read
  if (expect_scan_keyword(kListSeparator, 0, 0) < 0 || expect_scan_keyword(kNodeSection, 0, 0) < 0 ||
      expect_scan_keyword(kListOpen, 0, 0) < 0) {
    return -1;
  }
  const int32_t r = peek_scan_keyword(kListClose);
  if (r <= 0) return r;
  for (;;) {
    int32_t n = 0;
    if (read_scan_count(&n, 0, 0) < 0 || expect_scan_keyword(kListOpen, 0, 0) < 0) return -1;
    // Values of a node the graft did not make are read into no node.
    const int32_t node = n >= 1 && n <= g.made ? static_cast<int32_t>(g.first + static_cast<int64_t>(n - 1) * (g.w + 1)) : 0;
    if (read_forest_node_values(node, n, step) < 0) return -1;
    if (node > 0) place_references(g, node, step);
    skip_scan_keyword(kListClose);
    const int32_t s = peek_scan_keyword(kListSeparator);
    if (s < 0) return -1;
    if (s != 0) return 0;
    skip_scan_keyword(kListSeparator);
  }
}

}  // namespace

void parse_forest_text(int32_t length, const char* text, int16_t tree) {
  char path[kGraftTextMax + 1];
  if (text == nullptr || tree < 1 || run.buffers.work_text == nullptr || !graft_path(length, text, path)) return;
  struct stat st;
  if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
  const uint8_t report = dump_scanner.scan_report_errors;
  dump_scanner.scan_report_errors = 0;
  if (open_scan_file(path, 0) < 0) {
    dump_scanner.scan_report_errors = report;
    return;
  }
  Graft g;
  g.w = run.step.attribute_count > 0 ? run.step.attribute_count : 0;
  const int64_t by_size = st.st_size;
  const int64_t by_records = (static_cast<int64_t>(INT32_MAX) - node_state.node_top) / (g.w + 1) - 1;
  const int64_t limit = by_size < by_records ? by_size : by_records;
  g.limit = limit < 0 ? 0 : static_cast<int32_t>(limit);
  graft(g, tree, run.current_step);
  // A graft that stopped inside its tree closes the nodes it left open.
  g.writing = true;
  while (g.open > 0) put(g, -1);
  close_scan_file();
  dump_scanner.scan_report_errors = report;
}

}  // namespace korv

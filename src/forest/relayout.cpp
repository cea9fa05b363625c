#include "forest/relayout.h"

#include <bit>
#include <cstring>

#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/memory.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "runtime/text_numbers.h"

namespace korv {

namespace {

// A reference word is an int32 word of the attribute's value set.
inline constexpr int32_t kMaxReferenceWords = 8;
// Attribute counts are int16, so a step has at most 32767 attributes.
inline constexpr int32_t kMaxStepAttributes = 32768;

// The per-step tables of one relayout (or numbering), built at entry from
// the steps' descriptors and slots. Static, since their size follows the
// int16 attribute count and a relayout must not fail for want of memory.
struct StepLayouts {
  int16_t from_references[kMaxStepAttributes];
  int16_t to_references[kMaxStepAttributes];
  int16_t from_definitions[kMaxStepAttributes];
  int16_t to_definitions[kMaxStepAttributes];
  // For to-attribute j: the from-attribute whose value it takes, or -1.
  int16_t source_attribute[kMaxStepAttributes];
  // The attributes with reference words, in slot order, per step.
  int16_t from_reference_attributes[kMaxStepAttributes];
  int16_t to_reference_attributes[kMaxStepAttributes];
};
StepLayouts layouts;

struct StepLayout {
  const StepDescriptor* step = nullptr;
  int32_t width = 0;                // attributes per node
  const int16_t* references = nullptr;  // reference words kept per attribute
  // The attributes whose reference count is above 0, in slot order.
  const int16_t* reference_attributes = nullptr;
  int32_t reference_attribute_count = 0;
};

// Reads a step's attribute count, reference capacities and attribute
// definitions. Entry 0 of the step table is not a step.
int32_t load_step_layout(int16_t step, int16_t* references, int16_t* definitions, StepLayout* out) {
  int16_t* with_references =
      references == layouts.from_references ? layouts.from_reference_attributes : layouts.to_reference_attributes;
  int32_t referencing = 0;
  const StepDescriptor* d = step >= 1 ? dictionary.step_table.at(step) : nullptr;
  if (d == nullptr || d->attribute_count < 0) return RELAYOUT_BAD_STEP;
  for (int32_t i = 0; i < d->attribute_count; ++i) {
    const StepAttributeSlot* slot = dictionary.step_attribute_slots.at(int64_t{d->first_slot} + i);
    if (slot == nullptr || slot->reference_capacity > kMaxReferenceWords) return RELAYOUT_BAD_STEP;
    references[i] = slot->reference_capacity > 0 ? slot->reference_capacity : 0;
    if (references[i] > 0) with_references[referencing++] = static_cast<int16_t>(i);
    // Readers of the slot use the low 16 bits of the definition index.
    definitions[i] = static_cast<int16_t>(static_cast<uint16_t>(slot->definition));
  }
  out->step = d;
  out->width = d->attribute_count;
  out->references = references;
  out->reference_attributes = with_references;
  out->reference_attribute_count = referencing;
  return RELAYOUT_OK;
}

// The numbering being built: nodes 1 ... count, list record B + k - 1 =
// {k, J, 0} for the node J numbered k; `processed` list entries have had
// their references numbered.
struct Numbering {
  int32_t base = 0;
  int32_t count = 0;
  int32_t processed = 0;
  StepLayout layout;
};

enum ChainEnd { CHAIN_BROKEN, CHAIN_FREE, CHAIN_NUMBERED };

// Follows node n's versions to its newest one (*end). Free: not numbered
// yet. Numbered: its next_version is its list record. Broken: n is no node
// of the forest (n <= 0, at or above B, or in the fixed-slot area but not
// at the start of a slot), or a link goes down, or out of the forest to a
// record that is not n's list record. Since every link climbs, the walk
// ends after fewer steps than there are records below B.
ChainEnd follow_versions(const Numbering& m, int32_t n, int32_t* end) {
  if (n <= 0 || n >= m.base) return CHAIN_BROKEN;
  if (n < tree_state.node_area_base && n % (m.layout.width + 1) != 0) return CHAIN_BROKEN;
  int32_t x = n;
  for (;;) {
    const int32_t next = get_node_record(x)->next_version;
    if (next == 0) {
      *end = x;
      return CHAIN_FREE;
    }
    if (next >= m.base) {
      if (next - m.base >= m.count) return CHAIN_BROKEN;
      const NodeRecord list = *get_node_record(next);
      if (list.condition_row != x || list.number != next - m.base + 1) return CHAIN_BROKEN;
      *end = x;
      return CHAIN_NUMBERED;
    }
    if (next <= x) return CHAIN_BROKEN;
    x = next;
  }
}

int32_t listed_node(const Numbering& m, int32_t k) {
  return get_node_record(m.base + k - 1)->condition_row;
}

int32_t number_node(Numbering* m, int32_t n) {
  int32_t end = 0;
  switch (follow_versions(*m, n, &end)) {
    case CHAIN_BROKEN:
      return RELAYOUT_BAD_FOREST;
    case CHAIN_NUMBERED:
      return RELAYOUT_OK;
    case CHAIN_FREE:
      break;
  }
  if (m->count >= INT32_MAX - m->base) return RELAYOUT_BAD_FOREST;
  const int32_t k = m->count + 1;
  const int32_t list = m->base + k - 1;
  NodeRecord* record = get_node_record(end);
  record->number = k;
  record->next_version = list;
  put_node_record(list, k, end, 0);
  m->count = k;
  return RELAYOUT_OK;
}

// Asks the processor for the reference sets of node, which is numbered and
// not processed yet, so that they are at hand when its turn comes. Only
// sets that have been made are asked for.
void prefetch_reference_sets(const Numbering& m, int32_t node) {
  for (int32_t r = 0; r < m.layout.reference_attribute_count; ++r) {
    const int32_t set_ref = get_attribute_cell(node + 1 + m.layout.reference_attributes[r])->set_ref;
    if (set_ref > 0 && set_ref <= node_state.set_top) __builtin_prefetch(get_tree_set(set_ref));
  }
}

// Numbers the positive words among the first c words of every set of a
// reference attribute, for each listed node not processed yet; the list
// grows meanwhile, so this numbers breadth first.
// With `through`, only the listed nodes up to that number are processed;
// the caller then asks for the sets itself (prefetch clear).
int32_t number_references(Numbering* m, int32_t through = INT32_MAX, bool prefetch = true) {
  // A node's reference words are read from all its sets first, then
  // numbered, so that the sets are fetched together; the sets of the node
  // kAhead places further on the list are asked for meanwhile.
  constexpr int32_t kBatch = 16;
  constexpr int32_t kAhead = 32;
  if (m->layout.reference_attribute_count == 0) {
    // No node has references: every listed node up to `through` is done.
    const int32_t end = m->count < through ? m->count : through;
    if (end > m->processed) m->processed = end;
    return RELAYOUT_OK;
  }
  while (m->processed < m->count && m->processed < through) {
    if (prefetch && m->processed + kAhead < m->count)
      prefetch_reference_sets(*m, listed_node(*m, m->processed + kAhead + 1));
    m->processed += 1;
    const int64_t node = listed_node(*m, m->processed);
    for (int32_t r0 = 0; r0 < m->layout.reference_attribute_count; r0 += kBatch) {
      const int32_t r1 = r0 + kBatch < m->layout.reference_attribute_count ? r0 + kBatch
                                                                           : m->layout.reference_attribute_count;
      int32_t set_refs[kBatch];
      for (int32_t r = r0; r < r1; ++r) {
        const int32_t i = m->layout.reference_attributes[r];
        set_refs[r - r0] = get_attribute_cell(static_cast<int32_t>(node + 1 + i))->set_ref;
      }
      uint32_t words[kBatch][kMaxReferenceWords];
      for (int32_t r = r0; r < r1; ++r) {
        if (set_refs[r - r0] <= 0) continue;
        // All eight words are copied (a set always holds them), so the copy
        // is a fixed one and not a call; only the first c are used.
        const ValueSet* set = get_tree_set(set_refs[r - r0]);
        for (int32_t w = 0; w < kMaxReferenceWords; ++w) words[r - r0][w] = set->words[w];
      }
      for (int32_t r = r0; r < r1; ++r) {
        if (set_refs[r - r0] <= 0) continue;
        const int16_t c = m->layout.references[m->layout.reference_attributes[r]];
        for (int16_t w = 0; w < c; ++w) {
          const int32_t word = static_cast<int32_t>(words[r - r0][w]);
          if (word <= 0) continue;
          const int32_t status = number_node(m, word);
          if (status != RELAYOUT_OK) return status;
        }
      }
    }
  }
  return RELAYOUT_OK;
}

// A span that cannot hold a node and its closer is an empty tree.
bool empty_span(const SequenceSpan& span) { return span.first < 1 || span.first >= span.last; }

// The record of the node entry kTreeAhead places on is asked for while a
// tree is read.
inline constexpr int32_t kTreeAhead = 16;

// Reads tree i from its first position to the root's closer, which must lie
// within its span, and numbers its node entries.
int32_t number_tree(Numbering* m, int16_t i) {
  const SequenceSpan span = run.forest.sequence_table[i];
  if (empty_span(span)) return RELAYOUT_OK;
  select_sequence(i, span.first);
  int32_t depth = 0;
  for (int64_t pos = span.first; pos <= span.last; ++pos) {
    if (pos + kTreeAhead <= span.last) prefetch_sequence_node(static_cast<int32_t>(pos + kTreeAhead), m->base);
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    if (v == -1) {
      if (depth == 0) return RELAYOUT_BAD_FOREST;
      if (depth < 2) return RELAYOUT_OK;
      depth -= 1;
      continue;
    }
    const int32_t status = v > 0 ? number_node(m, v) : RELAYOUT_BAD_FOREST;
    if (status != RELAYOUT_OK) return status;
    depth += 1;
  }
  return RELAYOUT_BAD_FOREST;
}

void unmark_numbered_nodes(const Numbering& m) {
  constexpr int32_t kAhead = 16;  // nodes whose records are asked for ahead
  for (int32_t k = 1; k <= m.count; ++k) {
    if (k + kAhead <= m.count) __builtin_prefetch(get_node_record(listed_node(m, k + kAhead)), 1);
    NodeRecord* record = get_node_record(listed_node(m, k));
    record->number = 0;
    record->next_version = 0;
  }
}

// The first record above the forest: base_tops[0], or node_top when nodes
// were made since base_tops was taken.
int32_t node_area_start() {
  return run.forest.base_tops[0] > node_state.node_top ? run.forest.base_tops[0] : node_state.node_top;
}

int32_t valid_tree_count(int32_t count) { return count >= 0 && count <= kMaxTrees; }

// The first stage of the numbering shared with the dump writer: the tree
// nodes of every tree, in prefix order.
int32_t number_forest_trees(const StepLayout& layout, Numbering* m) {
  m->base = node_area_start();
  m->count = 0;
  m->processed = 0;
  m->layout = layout;
  int32_t status = valid_tree_count(run.forest.sequence_count) ? RELAYOUT_OK : RELAYOUT_BAD_TREE_COUNT;
  for (int16_t i = 0; status == RELAYOUT_OK && i < run.forest.sequence_count; ++i) status = number_tree(m, i);
  return status;
}

// The key table's nodes, in table order.
int32_t number_key_nodes(Numbering* m) {
  for (int32_t e = 0; e < key_table.key_count; ++e) {
    const KeyEntry* entry = get_key_entry(e);
    const int32_t node = entry != nullptr ? entry->node : 0;
    // A key without a node (0, or a negative number that a dump gave for a
    // node it did not hold) keeps no node alive.
    if (node > 0) {
      const int32_t status = number_node(m, node);
      if (status != RELAYOUT_OK) return status;
    }
  }
  return RELAYOUT_OK;
}

// After a failure the nodes are unmarked again and the list is empty.
void drop_numbering(Numbering* m) {
  unmark_numbered_nodes(*m);
  m->count = 0;
  m->processed = 0;
}

// The numbering shared with the dump writer: tree nodes, their references,
// key nodes and their references. On failure the nodes are unmarked and the count is 0.
int32_t number_forest(const StepLayout& layout, Numbering* m) {
  int32_t status = number_forest_trees(layout, m);
  if (status == RELAYOUT_OK) status = number_references(m);
  if (status == RELAYOUT_OK) status = number_key_nodes(m);
  if (status == RELAYOUT_OK) status = number_references(m);
  if (status != RELAYOUT_OK) drop_numbering(m);
  return status;
}

// The number k of node n under the numbering, 0 when it has none.
int32_t number_of(const Numbering& m, int32_t n) {
  int32_t end = 0;
  if (follow_versions(m, n, &end) != CHAIN_NUMBERED) return 0;
  return get_node_record(end)->number;
}

// Calls visit(set, attribute) for every template set of the step's rows, in
// template order; stops when visit returns false. Rows below 1 name no
// template; cells and sets that the tables do not hold (also when the
// application has no template area) are passed over.
template <typename Visit>
bool for_each_template_set(const StepLayout& layout, Visit visit) {
  const StepDescriptor& d = *layout.step;
  for (int32_t e = d.first_template; e <= d.last_template; ++e) {
    const TemplateIndexEntry* entry = template_table.template_index.at(e);
    if (entry == nullptr || entry->row < 1) continue;
    for (int32_t a = 0; a < layout.width; ++a) {
      const TemplateCell* cell =
          template_table.template_cells.at(int64_t{layout.width} * entry->row + d.template_cell_base + a);
      if (cell == nullptr || cell->set_index == 0) continue;
      const int64_t index = int64_t{d.template_set_base} + cell->set_index;
      ValueSet* set = template_table.template_sets.at(index);
      if (set != nullptr && !visit(set, a, index)) return false;
    }
  }
  return true;
}

void clear_template_references(const StepLayout& layout) {
  for_each_template_set(layout, [&](ValueSet* set, int32_t a, int64_t) {
    for (int16_t w = 0; w < layout.references[a]; ++w) set->words[w] = 0;
    return true;
  });
}

// Within one step: numbers the nodes that the step's template reference
// words name, then their references.
int32_t number_template_references(Numbering* m) {
  int32_t status = RELAYOUT_OK;
  for_each_template_set(m->layout, [&](ValueSet* set, int32_t a, int64_t) {
    for (int16_t w = 0; w < m->layout.references[a] && status == RELAYOUT_OK; ++w) {
      const int32_t word = static_cast<int32_t>(set->words[w]);
      if (word > 0) status = number_node(m, word);
    }
    return status == RELAYOUT_OK;
  });
  return status == RELAYOUT_OK ? number_references(m) : status;
}

// The record at which the node numbered k ends up.
int32_t final_record(int32_t k, int32_t to_width) {
  return static_cast<int32_t>(tree_state.node_area_base + int64_t{k - 1} * (to_width + 1));
}

int32_t final_number(const Numbering& m, int32_t n, int32_t to_width) {
  const int32_t k = number_of(m, n);
  return k > 0 ? final_record(k, to_width) : 0;
}

// Rewrites the template reference words to the final numbers of their
// nodes. A set named by several cells or templates is rewritten once.
void rewrite_template_references(const Numbering& m) {
  const int32_t sets = template_table.template_sets.count;
  uint8_t* done = sets > 0 ? allocate_of<uint8_t>(sets / 8 + 1) : nullptr;
  if (sets > 0 && done == nullptr) {
    print_message(MSG_NO_MEMORY);
    abort_run(-1);
  }
  if (done != nullptr) std::memset(done, 0, static_cast<size_t>(sets / 8 + 1));
  for_each_template_set(m.layout, [&](ValueSet* set, int32_t a, int64_t index) {
    uint8_t& bit_byte = done[index / 8];
    const uint8_t bit = static_cast<uint8_t>(1u << (index % 8));
    if ((bit_byte & bit) != 0) return true;
    bit_byte |= bit;
    for (int16_t w = 0; w < m.layout.references[a]; ++w) {
      const int32_t word = static_cast<int32_t>(set->words[w]);
      if (word > 0) set->words[w] = static_cast<uint32_t>(final_number(m, word, m.layout.width));
    }
    return true;
  });
  release_memory(done);
}

struct Placement {
  int32_t records = 0;  // R: the final copy area
  int32_t sets = 0;     // RS
  int32_t chunks = 0;   // RC
};

// Where the temporary copies may start: above the forest's tops, and above
// the live tops when sets or strings were written since they were taken
// (a generation step writes node values without moving base_tops).
int32_t set_area_start() {
  return run.forest.base_tops[1] > node_state.set_top ? run.forest.base_tops[1] : node_state.set_top;
}
int32_t chunk_area_start() {
  return run.forest.base_tops[2] > node_state.chunk_top ? run.forest.base_tops[2] : node_state.chunk_top;
}

// Text bytes a work buffer holds; 0 when the table section is not loaded.
int64_t text_capacity() { return int64_t{tables.max_text_length} * tables.char_width; }

// Computes the final copy area and checks that the compacted forest, its
// sets and strings, and every text copied fit: a failure here comes before
// anything is changed.
int32_t place_final_area(const Numbering& m, const StepLayout& from, const StepLayout& to, bool same,
                         Placement* out) {
  const int64_t r = int64_t{m.base} + m.count;
  const int64_t nodes = int64_t{m.count} * (to.width + 1);
  const int64_t sets = int64_t{m.count} * to.width;
  int64_t chunks = 0;
  const int64_t capacity = text_capacity();
  for (int32_t k = 1; k <= m.count; ++k) {
    const int64_t node = listed_node(m, k);
    for (int32_t j = 0; j < to.width; ++j) {
      const int32_t i = same ? j : layouts.source_attribute[j];
      if (i < 0 || i >= from.width) continue;
      const AttributeCell cell = *get_attribute_cell(static_cast<int32_t>(node + 1 + i));
      if (cell.chunk_ref < 1 || cell.length < 1) continue;
      if ((capacity > 0 && cell.length > capacity) || int64_t{cell.chunk_ref} + cell.length / 16 > INT32_MAX)
        return RELAYOUT_BAD_FOREST;
      chunks += 1 + cell.length / kStringChunkBytes;
    }
  }
  constexpr int64_t kPage = 4096;  // more than one page of any kind
  if (r + kPage + nodes + 2 > INT32_MAX || int64_t{set_area_start()} + kPage + sets + 2 > INT32_MAX ||
      int64_t{chunk_area_start()} + kPage + chunks + 2 > INT32_MAX ||
      tree_state.chunk_area_base + chunks > INT32_MAX) {
    return RELAYOUT_BAD_FOREST;
  }
  out->records = static_cast<int32_t>(r);
  out->sets = set_area_start();
  out->chunks = chunk_area_start();
  round_tree_store_tops(&out->records, &out->sets, &out->chunks);
  return RELAYOUT_OK;
}

// Copies a string chunk by chunk.
void copy_string(int32_t from, int32_t length, int32_t to) {
  char piece[kStringChunkBytes];
  for (int32_t done = 0, c = 0; done < length; done += kStringChunkBytes, ++c) {
    const int32_t n = length - done < kStringChunkBytes ? length - done : kStringChunkBytes;
    read_tree_chunks(from + c, n, piece);
    write_tree_chunks(to + c, n, piece);
  }
}

struct FinalCounts {
  int32_t records = 0;  // S2
  int32_t sets = 0;     // ns
  int32_t chunks = 0;   // nc
};

// The final copy: each numbered node in number order, with the to step's
// attributes, from record R on; its sets go to RS + ns, its strings to
// RC + nc, and its reference words are translated to final numbers.
FinalCounts write_final_area(const Numbering& m, const StepLayout& from, const StepLayout& to, bool same,
                             const Placement& at) {
  FinalCounts n;
  for (int32_t k = 1; k <= m.count; ++k) {
    const int64_t node = listed_node(m, k);
    const int32_t record = at.records + n.records;
    put_node_record(record, 0, 0, 0);
    for (int32_t j = 0; j < to.width; ++j) {
      const int32_t i = same ? j : layouts.source_attribute[j];
      AttributeCell cell = {0, 0, 0};
      if (i >= 0 && i < from.width) cell = *get_attribute_cell(static_cast<int32_t>(node + 1 + i));
      AttributeCell out = {0, 0, 0};
      if (cell.set_ref > 0) {
        ValueSet set = *get_tree_set(cell.set_ref);
        const int16_t kept = to.references[j];
        const int16_t numbered = i >= 0 ? from.references[i] : 0;
        for (int16_t w = 0; w < kMaxReferenceWords && (w < kept || w < numbered); ++w) {
          const int32_t word = static_cast<int32_t>(set.words[w]);
          if (word <= 0) continue;
          // A word that was a reference but is none here names an old record;
          // one that was no reference was never numbered.
          set.words[w] = w < kept && w < numbered ? static_cast<uint32_t>(final_number(m, word, to.width)) : 0;
        }
        *get_tree_set_for_write(at.sets + n.sets) = set;
        out.set_ref = tree_state.set_area_base + n.sets;
        n.sets += 1;
      }
      if (cell.chunk_ref >= 1 && cell.length >= 1) {
        copy_string(cell.chunk_ref, cell.length, at.chunks + n.chunks);
        out.chunk_ref = tree_state.chunk_area_base + n.chunks;
        out.length = cell.length;
        n.chunks += 1 + cell.length / kStringChunkBytes;
      }
      put_node_record(record + 1 + j, out.set_ref, out.chunk_ref, out.length);
    }
    n.records += to.width + 1;
  }
  return n;
}

// Tree i is read up to its root's closer and written again from
// position 1 with final numbers. The tree was read whole when it was
// numbered, so it closes within its span; writing from position 1 never
// overtakes the read cursor.
void rewrite_tree(const Numbering& m, int16_t i, int32_t to_width) {
  SequenceSpan& span = run.forest.sequence_table[i];
  if (empty_span(span)) {
    span = SequenceSpan{};
    return;
  }
  select_sequence(i, span.first);
  begin_sequence_rewrite(1);
  int32_t depth = 0;
  int32_t written = 0;
  for (int64_t pos = span.first; pos <= span.last; ++pos) {
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    tree_state.value_register = v == -1 ? -1 : final_number(m, v, to_width);
    append_sequence_value();
    written += 1;
    if (v != -1) {
      depth += 1;
    } else if (depth < 2) {
      break;
    } else {
      depth -= 1;
    }
  }
  resync_sequence_read_slots();
  span = SequenceSpan{1, written};
}

// New trees are copies of trees 0, 1, ... in turn; with no tree to
// copy they are empty. Trees beyond the count are dropped.
void set_tree_count(int32_t count) {
  const int16_t old = run.forest.sequence_count;
  for (int32_t s = old; s < count; ++s) {
    SequenceSpan& span = run.forest.sequence_table[s];
    span = SequenceSpan{};
    if (old == 0) continue;
    const int16_t p = static_cast<int16_t>((s - old) % old);
    const SequenceSpan source = run.forest.sequence_table[p];
    if (empty_span(source)) continue;
    const int32_t n = source.last - source.first + 1;
    select_sequence(static_cast<int16_t>(s), 1);
    copy_sequence_from_kind(source.first, p, n);
    span = SequenceSpan{1, n};
  }
  for (int32_t s = count; s < kMaxTrees; ++s) run.forest.sequence_table[s] = SequenceSpan{};
  run.forest.sequence_count = static_cast<int16_t>(count);
}

void finish_layout(const Placement& at, const FinalCounts& n) {
  move_node_record_pages(at.records, at.records + 1 + n.records);
  move_tree_set_pages(at.sets, at.sets + 1 + n.sets);
  move_tree_chunk_pages(at.chunks, at.chunks + 1 + n.chunks);
  run.forest.base_tops[0] = tree_state.node_area_base + n.records;
  run.forest.base_tops[1] = tree_state.set_area_base + n.sets;
  run.forest.base_tops[2] = tree_state.chunk_area_base + n.chunks;
  node_state.node_top = run.forest.base_tops[0];
  node_state.scratch_row_end = run.forest.base_tops[0];
}

// With copying off no node is kept: the forest is emptied, keys keep their
// strings without nodes, and the step's template references are cleared.
void empty_forest(const StepLayout& from, int32_t new_tree_count) {
  clear_template_references(from);
  for (int32_t e = 0; e < key_table.key_count; ++e) {
    KeyEntry* entry = get_key_entry(e);
    if (entry != nullptr) entry->node = 0;
  }
  run.forest.sequence_count = 0;
  for (SequenceSpan& span : run.forest.sequence_table) span = SequenceSpan{};
  Placement at{node_area_start(), set_area_start(), chunk_area_start()};
  round_tree_store_tops(&at.records, &at.sets, &at.chunks);
  finish_layout(at, FinalCounts{});
  set_tree_count(new_tree_count);
}

// The copying relayout once the numbering and placement stand: the final
// copy area, the key entries and trees translated, the pages moved down.
void copy_into_layout(const Numbering& m, const StepLayout& from, const StepLayout& to, bool same,
                      const Placement& at) {
  if (same) {
    rewrite_template_references(m);
  } else {
    clear_template_references(from);
  }
  const FinalCounts n = write_final_area(m, from, to, same, at);
  for (int32_t e = 0; e < key_table.key_count; ++e) {
    KeyEntry* entry = get_key_entry(e);
    if (entry == nullptr) continue;
    const int32_t node = entry->node;
    const int32_t moved = node > 0 ? final_number(m, node, to.width) : 0;
    entry = get_key_entry(e);
    entry->node = moved;
  }
  for (int16_t i = 0; i < run.forest.sequence_count; ++i) rewrite_tree(m, i, to.width);
  for (int16_t i = run.forest.sequence_count; i < kMaxTrees; ++i) run.forest.sequence_table[i] = SequenceSpan{};
  unmark_numbered_nodes(m);
  finish_layout(at, n);
}

// ---- Compaction in place, within one step --------------------------------

// Set bits of a word, without the library call that std::popcount becomes
// on machines the build does not assume a population-count instruction for.
inline int32_t count_bits(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555u);
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<int32_t>((x * 0x0101010101010101u) >> 56);
}

// A bit per item of a range of sets or chunks, with the count of set bits
// before each 64-bit word, so the rank of an item (the set bits below it)
// takes one look-up and one popcount.
struct ItemBits {
  int32_t first = 0;  // item of bit 0
  int64_t items = 0;
  uint64_t* bits = nullptr;
  int32_t* before = nullptr;  // set bits in the words before word i

  bool init(int32_t from, int32_t to) {
    first = from;
    items = to > from ? int64_t{to} - from : 0;
    const int64_t words = items / 64 + 1;
    bits = allocate_of<uint64_t>(words);
    before = allocate_of<int32_t>(words);
    if (bits == nullptr || before == nullptr) return false;
    std::memset(bits, 0, static_cast<size_t>(words) * sizeof *bits);
    return true;
  }
  void release() {
    release_memory(bits);
    release_memory(before);
    bits = nullptr;
    before = nullptr;
  }
  bool holds(int64_t item) const { return item >= first && item - first < items; }
  bool test(int64_t item) const {
    const int64_t i = item - first;
    return (bits[i / 64] >> (i % 64) & 1u) != 0;
  }
  void mark(int64_t item) {
    const int64_t i = item - first;
    bits[i / 64] |= uint64_t{1} << (i % 64);
  }
  void count() {
    int32_t n = 0;
    for (int64_t w = 0; w <= items / 64; ++w) {
      before[w] = n;
      n += count_bits(bits[w]);
    }
  }
  // The first and the last item marked; -1 when none is.
  int64_t lowest() const {
    for (int64_t w = 0; w <= items / 64; ++w) {
      if (bits[w] != 0) return first + w * 64 + std::countr_zero(bits[w]);
    }
    return -1;
  }
  int64_t highest() const {
    for (int64_t w = items / 64; w >= 0; --w) {
      if (bits[w] != 0) return first + w * 64 + 63 - std::countl_zero(bits[w]);
    }
    return -1;
  }
  // Set bits strictly below item.
  int32_t rank(int64_t item) const {
    const int64_t i = item - first;
    const uint64_t below = (uint64_t{1} << (i % 64)) - 1;
    return before[i / 64] + count_bits(bits[i / 64] & below);
  }
};

// What an in-place compaction needs: which sets the kept nodes hold, which
// chunks their strings take (and after which string's last chunk the
// compacted area leaves one chunk more, as a string of a multiple of 16
// bytes takes 1 + length / 16 chunks there), and two node buffers.
struct InPlacePlan {
  ItemBits sets;
  ItemBits chunks;
  ItemBits extra;
  // The compacted sets and chunks start one item above the working-area
  // base when none is kept at the base itself, as a forest that was loaded
  // or analysed takes them from base + 1 on: the tops stay those of the
  // copying path, and each kept set and string lies at or below them.
  int32_t set_offset = 0;
  int32_t chunk_offset = 0;
  // Every kept set, string or node already lies where it goes, and every
  // kept value already has the form the compacted forest gives it.
  bool sets_in_place = false;
  bool chunks_in_place = false;
  bool values_in_form = true;
  NodeRecord* a = nullptr;
  NodeRecord* b = nullptr;
  void release() {
    sets.release();
    chunks.release();
    extra.release();
    release_memory(a);
    release_memory(b);
    a = b = nullptr;
  }
};

bool cell_has_string(const AttributeCell& c) { return c.chunk_ref >= 1 && c.length >= 1; }

// Whether the kept nodes can be compacted where they lie: every node in the
// working area on a node boundary of the step's width, every set and string
// in the working area and held by one cell only, and every string's place in
// the compacted area at or below where it lies. Builds the plan; false
// (nothing changed) sends the relayout to the copying path.
bool plan_in_place(const Numbering& m, int32_t width, InPlacePlan* plan) {
  const int64_t stride = int64_t{width} + 1;
  // The tops are the last set and chunk taken.
  const int32_t set_end = set_area_start() + 1;
  const int32_t chunk_end = chunk_area_start() + 1;
  if (!plan->sets.init(tree_state.set_area_base, set_end) ||
      !plan->chunks.init(tree_state.chunk_area_base, chunk_end) ||
      !plan->extra.init(tree_state.chunk_area_base, chunk_end)) {
    return false;
  }
  plan->a = allocate_of<NodeRecord>(stride);
  plan->b = allocate_of<NodeRecord>(stride);
  if (plan->a == nullptr || plan->b == nullptr) return false;
  for (int32_t k = 1; k <= m.count; ++k) {
    const int64_t node = listed_node(m, k);
    if (node < tree_state.node_area_base || (node - tree_state.node_area_base) % stride != 0 ||
        node + stride > m.base) {
      return false;
    }
    const AttributeCell* cells = attribute_cells_on_page(static_cast<int32_t>(node + 1), width);
    for (int32_t j = 0; j < width; ++j) {
      const AttributeCell cell = cells != nullptr ? cells[j] : *get_attribute_cell(static_cast<int32_t>(node + 1 + j));
      if (cell.set_ref < 0 || (!cell_has_string(cell) && (cell.chunk_ref != 0 || cell.length != 0)))
        plan->values_in_form = false;
      if (cell.set_ref > 0) {
        if (!plan->sets.holds(cell.set_ref) || plan->sets.test(cell.set_ref)) return false;
        plan->sets.mark(cell.set_ref);
      }
      if (cell_has_string(cell)) {
        const int64_t last = int64_t{cell.chunk_ref} + (cell.length - 1) / kStringChunkBytes;
        if (!plan->chunks.holds(cell.chunk_ref) || !plan->chunks.holds(last)) return false;
        for (int64_t c = cell.chunk_ref; c <= last; ++c) {
          if (plan->chunks.test(c)) return false;
          plan->chunks.mark(c);
        }
        if (cell.length % kStringChunkBytes == 0) plan->extra.mark(last);
      }
    }
  }
  plan->sets.count();
  plan->chunks.count();
  plan->extra.count();
  const int64_t lowest_set = plan->sets.lowest();
  const int64_t lowest_chunk = plan->chunks.lowest();
  plan->set_offset = lowest_set > tree_state.set_area_base ? 1 : 0;
  plan->chunk_offset = lowest_chunk > tree_state.chunk_area_base ? 1 : 0;
  // A set moves to the sets below it: never up.
  const int64_t set_count = plan->sets.rank(plan->sets.first + plan->sets.items);
  plan->sets_in_place =
      set_count == 0 || (lowest_set == int64_t{tree_state.set_area_base} + plan->set_offset &&
                         plan->sets.highest() - lowest_set + 1 == set_count);
  // A chunk moves to the chunks and extra chunks below it; it must not move up.
  plan->chunks_in_place = true;
  for (int64_t w = 0; w <= plan->chunks.items / 64; ++w) {
    for (uint64_t bits = plan->chunks.bits[w]; bits != 0; bits &= bits - 1) {
      const int64_t c = plan->chunks.first + w * 64 + std::countr_zero(bits);
      const int64_t to = plan->chunk_offset + plan->chunks.rank(c) + plan->extra.rank(c);
      if (to > c - plan->chunks.first) return false;
      if (to != c - plan->chunks.first) plan->chunks_in_place = false;
    }
  }
  return true;
}

int32_t compacted_set(const InPlacePlan& plan, int32_t set_ref) {
  if (plan.sets_in_place) return set_ref;
  return tree_state.set_area_base + plan.set_offset + plan.sets.rank(set_ref);
}
int32_t compacted_chunk(const InPlacePlan& plan, int32_t chunk_ref) {
  if (plan.chunks_in_place) return chunk_ref;
  return tree_state.chunk_area_base + plan.chunk_offset + plan.chunks.rank(chunk_ref) +
         plan.extra.rank(chunk_ref);
}

void read_node_slot(int32_t node, int64_t stride, NodeRecord* to) {
  for (int64_t r = 0; r < stride; ++r) to[r] = *get_node_record(static_cast<int32_t>(node + r));
}
void write_node_slot(int32_t node, int64_t stride, const NodeRecord* from) {
  for (int64_t r = 0; r < stride; ++r) *get_node_record(static_cast<int32_t>(node + r)) = from[r];
}

// The compaction of relayout_forest within one step, done where the forest
// lies: reference words, template words, key entries and trees are
// translated first (while every old record still leads to its node's
// number), then the kept sets and strings slide down in address order, and
// the kept nodes are put in number order by exchanging node slots: the slot
// that node k goes to holds either a node still to be placed, which takes
// node k's old slot, or nothing that is kept. The result is the copying
// path's forest: the same records, values and tops; only which set or chunk
// number a value lies at may differ.
FinalCounts compact_in_place(const Numbering& m, const StepLayout& layout, const InPlacePlan& plan) {
  const int32_t width = layout.width;
  const int64_t stride = int64_t{width} + 1;
  rewrite_template_references(m);
  for (int32_t e = 0; e < key_table.key_count; ++e) {
    KeyEntry* entry = get_key_entry(e);
    if (entry == nullptr) continue;
    const int32_t node = entry->node;
    const int32_t moved = node > 0 ? final_number(m, node, width) : 0;
    entry = get_key_entry(e);
    entry->node = moved;
  }
  for (int16_t i = 0; i < run.forest.sequence_count; ++i) rewrite_tree(m, i, width);
  for (int16_t i = run.forest.sequence_count; i < kMaxTrees; ++i) run.forest.sequence_table[i] = SequenceSpan{};
  constexpr int32_t kAhead = 32;  // nodes whose reference sets are asked for ahead
  for (int32_t k = 1; layout.reference_attribute_count > 0 && k <= m.count; ++k) {
    const int64_t node = listed_node(m, k);
    if (k + kAhead <= m.count) prefetch_reference_sets(m, listed_node(m, k + kAhead));
    for (int32_t r = 0; r < layout.reference_attribute_count; ++r) {
      const int32_t j = layout.reference_attributes[r];
      const int16_t c = layout.references[j];
      const int32_t set_ref = get_attribute_cell(static_cast<int32_t>(node + 1 + j))->set_ref;
      if (set_ref <= 0) continue;
      ValueSet set = *get_tree_set(set_ref);
      for (int16_t w = 0; w < c; ++w) {
        const int32_t word = static_cast<int32_t>(set.words[w]);
        if (word > 0) set.words[w] = static_cast<uint32_t>(final_number(m, word, width));
      }
      *get_tree_set_for_write(set_ref) = set;
    }
  }

  // Sets and strings slide down; the places they leave above the compacted
  // sets read as empty, as the copying path leaves them.
  FinalCounts n;
  const int64_t set_end = plan.sets.first + plan.sets.items;
  n.sets = plan.sets.rank(set_end);
  if (!plan.sets_in_place) {
    int32_t to = tree_state.set_area_base + plan.set_offset;
    for (int64_t w = 0; w <= plan.sets.items / 64; ++w) {
      for (uint64_t bits = plan.sets.bits[w]; bits != 0; bits &= bits - 1) {
        const int32_t from = static_cast<int32_t>(plan.sets.first + w * 64 + std::countr_zero(bits));
        if (to != from) {
          const ValueSet set = *get_tree_set(from);
          *get_tree_set_for_write(to) = set;
        }
        ++to;
      }
    }
  }
  for (int64_t s = int64_t{tree_state.set_area_base} + plan.set_offset + n.sets; s < set_end; ++s)
    *get_tree_set_for_write(static_cast<int32_t>(s)) = ValueSet{};
  for (int64_t w = 0; !plan.chunks_in_place && w <= plan.chunks.items / 64; ++w) {
    for (uint64_t bits = plan.chunks.bits[w]; bits != 0; bits &= bits - 1) {
      const int32_t from = static_cast<int32_t>(plan.chunks.first + w * 64 + std::countr_zero(bits));
      const int32_t to = compacted_chunk(plan, from);
      if (to != from) {
        struct Chunk {
          char bytes[kStringChunkBytes];
        };
        const Chunk piece = *reinterpret_cast<const Chunk*>(tree_store.item_address(kStringChunkLayout, from));
        *reinterpret_cast<Chunk*>(tree_store.item_address(kStringChunkLayout, to)) = piece;
      }
    }
  }
  // Every kept string takes 1 + length / 16 chunks in the compacted area.
  const int64_t chunk_end = plan.chunks.first + plan.chunks.items;
  n.chunks = plan.chunks.rank(chunk_end) + plan.extra.rank(chunk_end);

  // Nodes into number order.
  for (int32_t k = 1; k <= m.count; ++k) {
    const int32_t from = listed_node(m, k);
    const int32_t to = final_record(k, width);
    if (from != to) {
      const NodeRecord there = *get_node_record(to);
      int32_t displaced = 0;
      if (there.next_version >= m.base && there.next_version - m.base < m.count &&
          get_node_record(there.next_version)->condition_row == to) {
        displaced = there.next_version - m.base + 1;
      }
      read_node_slot(from, stride, plan.a);
      read_node_slot(to, stride, plan.b);
      write_node_slot(to, stride, plan.a);
      write_node_slot(from, stride, plan.b);
      if (displaced > 0) get_node_record(m.base + displaced - 1)->condition_row = from;
      get_node_record(m.base + k - 1)->condition_row = to;
    }
    *get_node_record(to) = NodeRecord{0, 0, 0};
    if (plan.sets_in_place && plan.chunks_in_place && plan.values_in_form) continue;
    AttributeCell* cells = attribute_cells_on_page(to + 1, width);
    for (int32_t j = 0; j < width; ++j) {
      AttributeCell* cell = cells != nullptr ? &cells[j] : get_attribute_cell(to + 1 + j);
      const int32_t set_ref = cell->set_ref > 0 ? compacted_set(plan, cell->set_ref) : 0;
      if (cell_has_string(*cell)) {
        *cell = AttributeCell{set_ref, compacted_chunk(plan, cell->chunk_ref), cell->length};
      } else {
        *cell = AttributeCell{set_ref, 0, 0};
      }
    }
  }
  n.records = static_cast<int32_t>(int64_t{m.count} * stride);
  return n;
}

}  // namespace

int32_t compact_forest_in_step(int16_t step, ForestNumbering* dumped) {
  *dumped = ForestNumbering{};
  StepLayout layout;
  int32_t status = load_step_layout(step, layouts.from_references, layouts.from_definitions, &layout);
  if (status != RELAYOUT_OK) return status;
  if (!valid_tree_count(run.forest.sequence_count)) return RELAYOUT_BAD_TREE_COUNT;
  Numbering m;
  status = number_forest(layout, &m);
  const int32_t dump_count = m.count;
  if (status == RELAYOUT_OK) status = number_template_references(&m);
  Placement at;
  if (status == RELAYOUT_OK) status = place_final_area(m, layout, layout, true, &at);
  if (status != RELAYOUT_OK) {
    unmark_numbered_nodes(m);
    return status;
  }
  InPlacePlan plan;
  if (plan_in_place(m, layout.width, &plan)) {
    const FinalCounts n = compact_in_place(m, layout, plan);
    plan.release();
    run.forest.base_tops[0] = tree_state.node_area_base + n.records;
    run.forest.base_tops[1] = tree_state.set_area_base + n.sets;
    run.forest.base_tops[2] = tree_state.chunk_area_base + n.chunks;
    node_state.node_top = run.forest.base_tops[0];
    node_state.scratch_row_end = run.forest.base_tops[0];
  } else {
    plan.release();
    copy_into_layout(m, layout, layout, true, at);
  }
  set_tree_count(run.forest.sequence_count);
  dumped->base = tree_state.node_area_base;
  dumped->count = dump_count;
  dumped->compacted = true;
  dumped->width = layout.width;
  return RELAYOUT_OK;
}

int32_t relayout_forest(int16_t from_step, int16_t to_step, int32_t new_tree_count, uint8_t copy) {
  StepLayout from, to;
  int32_t status = load_step_layout(from_step, layouts.from_references, layouts.from_definitions, &from);
  if (status == RELAYOUT_OK) status = load_step_layout(to_step, layouts.to_references, layouts.to_definitions, &to);
  if (status != RELAYOUT_OK) return status;
  if (!valid_tree_count(new_tree_count) || !valid_tree_count(run.forest.sequence_count))
    return RELAYOUT_BAD_TREE_COUNT;
  const bool same = from_step == to_step;
  if (!same) {
    for (int32_t j = 0; j < to.width; ++j) {
      layouts.source_attribute[j] = -1;
      for (int32_t i = 0; i < from.width; ++i) {
        if (layouts.from_definitions[i] == layouts.to_definitions[j]) {
          layouts.source_attribute[j] = static_cast<int16_t>(i);
          break;
        }
      }
    }
  }
  if (copy == 0) {
    empty_forest(from, new_tree_count);
    return RELAYOUT_OK;
  }

  Numbering m;
  status = number_forest(from, &m);
  if (status == RELAYOUT_OK && same) status = number_template_references(&m);
  Placement at;
  if (status == RELAYOUT_OK) status = place_final_area(m, from, to, same, &at);
  if (status != RELAYOUT_OK) {
    unmark_numbered_nodes(m);
    return status;
  }

  // Nothing fails from here on.
  copy_into_layout(m, from, to, same, at);
  set_tree_count(new_tree_count);
  return RELAYOUT_OK;
}

int32_t number_forest_nodes(int16_t step, ForestNumbering* numbering) {
  *numbering = ForestNumbering{};
  StepLayout layout;
  int32_t status = load_step_layout(step, layouts.from_references, layouts.from_definitions, &layout);
  if (status != RELAYOUT_OK) return status;
  Numbering m;
  status = number_forest(layout, &m);
  numbering->base = m.base;
  numbering->count = m.count;
  return status;
}

namespace {

// The layout of the numbering that a dump extends as it is written (one
// dump is written at a time).
StepLayout growing_layout;

}  // namespace

int32_t start_forest_numbering(int16_t step, ForestNumbering* numbering) {
  *numbering = ForestNumbering{};
  int32_t status = load_step_layout(step, layouts.from_references, layouts.from_definitions, &growing_layout);
  if (status != RELAYOUT_OK) return status;
  Numbering m;
  status = number_forest_trees(growing_layout, &m);
  if (status != RELAYOUT_OK) {
    drop_numbering(&m);
    return status;
  }
  numbering->base = m.base;
  numbering->count = m.count;
  numbering->stage = NUMBERING_REFERENCES;
  return RELAYOUT_OK;
}

int32_t extend_forest_numbering(ForestNumbering* numbering, int32_t k) {
  if (numbering->stage == NUMBERING_WHOLE) return RELAYOUT_OK;
  Numbering m;
  m.base = numbering->base;
  m.count = numbering->count;
  m.processed = numbering->processed;
  m.layout = growing_layout;
  int32_t status = number_references(&m, k, false);
  // Every listed node up to k is processed; when the list ends there, the
  // next nodes are the key table's, and after their references none.
  if (status == RELAYOUT_OK && m.processed == m.count && m.count <= k) {
    if (numbering->stage == NUMBERING_REFERENCES) {
      status = number_key_nodes(&m);
      numbering->stage = NUMBERING_KEY_REFERENCES;
    }
    if (status == RELAYOUT_OK && m.processed == m.count) numbering->stage = NUMBERING_WHOLE;
  }
  if (status != RELAYOUT_OK) {
    drop_numbering(&m);
    numbering->stage = NUMBERING_WHOLE;
  }
  numbering->count = m.count;
  numbering->processed = m.processed;
  return status;
}

void release_forest_numbering(const ForestNumbering& numbering) {
  if (numbering.compacted) return;
  Numbering m;
  m.base = numbering.base;
  m.count = numbering.count;
  unmark_numbered_nodes(m);
}

int32_t numbered_node(const ForestNumbering& numbering, int32_t n) {
  if (numbering.compacted) {
    const int64_t stride = int64_t{numbering.width} + 1;
    const int64_t offset = int64_t{n} - tree_state.node_area_base;
    if (offset < 0 || stride < 1 || offset % stride != 0) return 0;
    const int64_t k = offset / stride + 1;
    return k <= numbering.count ? static_cast<int32_t>(k) : 0;
  }
  Numbering m;
  m.base = numbering.base;
  m.count = numbering.count;
  m.layout.width = run.step.attribute_count;
  return number_of(m, n);
}

namespace {

// The newest version of a node, following links only while they climb.
int32_t newest_version(int32_t n) {
  for (;;) {
    const int32_t next = get_node_record(n)->next_version;
    if (next <= n) return n;
    n = next;
  }
}

bool same_strings(const AttributeCell& a, const AttributeCell& b) {
  if (a.length != b.length) return false;
  char x[kStringChunkBytes], y[kStringChunkBytes];
  for (int32_t done = 0, c = 0; done < a.length; done += kStringChunkBytes, ++c) {
    const int32_t n = a.length - done < kStringChunkBytes ? a.length - done : kStringChunkBytes;
    read_tree_chunks(a.chunk_ref + c, n, x);
    read_tree_chunks(b.chunk_ref + c, n, y);
    if (std::memcmp(x, y, static_cast<size_t>(n)) != 0) return false;
  }
  return true;
}

bool same_values(int32_t a, int32_t b) {
  for (int32_t i = 0; i < run.step.attribute_count; ++i) {
    const AttributeCell x = *get_attribute_cell(static_cast<int32_t>(int64_t{a} + 1 + i));
    const AttributeCell y = *get_attribute_cell(static_cast<int32_t>(int64_t{b} + 1 + i));
    if ((x.set_ref == 0) != (y.set_ref == 0)) return false;
    if (x.set_ref != 0) {
      const ValueSet s = *get_tree_set(x.set_ref);
      if (std::memcmp(&s, get_tree_set(y.set_ref), sizeof s) != 0) return false;
    }
    if (!same_strings(x, y)) return false;
  }
  return true;
}

int32_t sequence_entry(int64_t pos) {
  set_sequence_read_cursor(static_cast<int32_t>(pos));
  read_sequence_value();
  return tree_state.value_register;
}

}  // namespace

int32_t compare_sequence_trees(int32_t a, int32_t b) {
  if (a <= 0 || b <= 0) return 0;
  int32_t cursor = 0;
  get_sequence_read_cursor(&cursor);
  const int32_t value = tree_state.value_register;
  const int32_t position = tree_state.position_register;
  int32_t result = 0;
  int64_t depth = 0;
  for (int64_t d = 0; int64_t{a} + d <= INT32_MAX && int64_t{b} + d <= INT32_MAX; ++d) {
    const int32_t x = sequence_entry(a + d);
    const int32_t y = sequence_entry(b + d);
    if (x == -1 || y == -1) {
      if (x != y) break;
      depth -= 1;
      if (depth <= 0) {
        result = -1;
        break;
      }
      continue;
    }
    // An entry that is neither a node nor a closer ends a tree that does not close.
    if (x <= 0 || y <= 0) break;
    const int32_t p = newest_version(x);
    const int32_t q = newest_version(y);
    depth += 1;
    if (p != q && !same_values(p, q)) break;
  }
  set_sequence_read_cursor(cursor);
  tree_state.value_register = value;
  tree_state.position_register = position;
  return result;
}

void reset_relayout() { std::memset(&layouts, 0, sizeof layouts); }

}  // namespace korv

// The step driver's work on node sequences: reading and writing single
// entries, putting a sub-computation's version of a tree into its
// parent's, the tree operations of control entries, the rollback of an
// abandoned state and the markers that tag where a match's output starts.
#include "engines/condition_cache.h"
#include "engines/tree_grammar/driver_state.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"

namespace korv {

int32_t sequence_value(int16_t t, int32_t pos) {
  if (pos < 0) return 0;
  select_sequence(t, pos);
  read_sequence_value();
  return tree_state.value_register;
}

void put_sequence_value_at(int16_t t, int32_t pos, int32_t value) {
  if (pos < 0) return;
  select_sequence(t, pos);
  tree_state.value_register = value;
  write_sequence_value();
}

namespace {

int32_t span_length(int32_t first, int32_t last) {
  const int64_t n = static_cast<int64_t>(last) - first + 1;
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

}  // namespace

int32_t splice_tree_sequence(int16_t t, TreeSpan& parent, const TreeSpan& child, int16_t target) {
  // The child's base span lies inside the parent's working version; a span
  // that does not (a unit whose positions went astray) leaves the parent's
  // version alone.
  if (child.first < parent.work_first || child.last > parent.work_last || child.last < child.first - 1) {
    return child.last + 1 - parent.work_first;
  }
  const int32_t before = child.first - parent.work_first;
  const int32_t version = span_length(child.work_first, child.work_last);
  const int32_t after = parent.work_last - child.last;
  int64_t at = child.free > parent.free ? child.free : parent.free;
  if (at + before + version + after > INT32_MAX) return before + version;
  const int32_t start = static_cast<int32_t>(at);
  select_sequence(t, start);
  copy_within_sequence(start, parent.work_first, before);
  copy_within_sequence(start + before, child.work_first, version);
  copy_within_sequence(start + before + version, child.last + 1, after);
  resync_sequence_read_slots();
  const int32_t length = before + version + after;
  // Target 4 keeps the parent's base span and puts the version at its free
  // position; target 2 writes it over the parent's working version, which
  // is then a copy of its own. Everything above either lies free.
  const int32_t dest = target == 4 ? parent.free : parent.work_first;
  if (dest != start) {
    select_sequence(t, dest);
    copy_within_sequence(dest, start, length);
  }
  parent.work_first = dest;
  parent.work_last = dest + length - 1;
  parent.free = dest + length;
  return before + version;
}

void take_over_tree(int16_t, TreeSpan& parent, const TreeSpan& child) {
  // The child wrote only at or above the free position it started with,
  // which is the parent's: its version stays where it lies.
  parent.work_first = child.work_first;
  parent.work_last = child.work_last;
  if (child.free > parent.free) parent.free = child.free;
}

void perform_tree_operation(const ControlEntry& e) {
  TreeDriverState& d = tree_driver;
  const int32_t a = e.rule_base, b = e.pass_limit, operation = e.continuation;
  if (a < 0 || b < 0 || a >= d.tree_count || b >= d.tree_count || a == b) return;
  if (operation < 0 || operation > 2) return;
  TreeSpan& sa = d.cur.spans[a];
  TreeSpan& sb = d.cur.spans[b];
  // An empty tree (no root) is copied as an empty tree: no sequence.
  const bool empty_a = sequence_value(static_cast<int16_t>(a), sa.work_first) <= 0;
  const bool empty_b = sequence_value(static_cast<int16_t>(b), sb.work_first) <= 0;
  const int32_t la = empty_a ? 0 : span_length(sa.work_first, sa.work_last);
  const int32_t lb = empty_b ? 0 : span_length(sb.work_first, sb.work_last);
  auto take = [](TreeSpan& s, int32_t length) {
    if (length == 0) {
      s.work_first = s.work_last = 0;
      return;
    }
    s.work_first = s.free;
    s.work_last = s.free + length - 1;
    s.free += length;
  };
  if (operation == 0) {
    // Each tree gets a copy of the other's working sequence in its free area.
    const TreeSpan old_a = sa;
    select_sequence(static_cast<int16_t>(a), sa.free);
    copy_sequence_from_kind(sb.work_first, static_cast<int16_t>(b), lb);
    select_sequence(static_cast<int16_t>(b), sb.free);
    copy_sequence_from_kind(old_a.work_first, static_cast<int16_t>(a), la);
    resync_sequence_read_slots();
    take(sa, lb);
    take(sb, la);
    return;
  }
  select_sequence(static_cast<int16_t>(b), sb.free);
  copy_sequence_from_kind(sa.work_first, static_cast<int16_t>(a), la);
  resync_sequence_read_slots();
  take(sb, la);
  if (operation == 1 || la == 0) return;
  // Fresh nodes: every node of the copy is replaced by a new version of
  // itself that is then cut loose from it, so that the copy shares no node
  // with tree a. The generation is committed first, so that make_node
  // never hands back a node of the current generation as it is.
  int32_t tops[4];
  get_tree_store_tops(&tops[0], &tops[1], &tops[2], &tops[3]);
  set_tree_store_marks(tops[0], tops[1], tops[2], tops[3]);
  for (int32_t q = sb.work_first; q <= sb.work_last; ++q) {
    const int32_t v = sequence_value(static_cast<int16_t>(b), q);
    if (v <= 0) continue;
    int32_t source = newest_node_version(v);
    int32_t fresh = 0;
    make_node(&fresh, 0, &source);
    if (fresh <= 0 || fresh == source) continue;
    get_node_record(source)->next_version = 0;
    put_sequence_value_at(static_cast<int16_t>(b), q, fresh);
  }
  get_tree_store_tops(&d.cur.saved_tops[0], &d.cur.saved_tops[1], &d.cur.saved_tops[2], &d.cur.saved_tops[3]);
}

namespace {

// The nodes of one span: the first link of each node's version chain that
// leads at or above node_mark (into the records given back) is cut.
void cut_links(int16_t t, int32_t first, int32_t last) {
  if (last < first || first < 0) return;
  reset_sequence_range(t, first, last);
  for (int64_t q = first; q <= last; ++q) {
    const int32_t v = sequence_value(t, static_cast<int32_t>(q));
    if (v <= 0) continue;
    int32_t h = v;
    for (int32_t guard = 0; guard < (1 << 20); ++guard) {
      NodeRecord* r = get_node_record(h);
      const int32_t next = r->next_version;
      if (next <= 0) break;
      if (next >= node_state.node_mark) {
        r->next_version = 0;
        break;
      }
      h = next;
    }
  }
}

}  // namespace

void roll_back_state(const GrammarStepState& abandoned, const GrammarStepState& parent) {
  const int32_t* tops = abandoned.start_tops;
  set_tree_store_marks(tops[0], tops[1], tops[2], tops[3]);
  for (int16_t t = 0; t < tree_driver.tree_count; ++t) {
    cut_links(t, abandoned.start_spans[t].first, abandoned.start_spans[t].last);
    if (parent.spans[t].first != abandoned.start_spans[t].first ||
        parent.spans[t].last != abandoned.start_spans[t].last) {
      cut_links(t, parent.spans[t].first, parent.spans[t].last);
    }
  }
}

namespace {

bool is_marker(int32_t v, int32_t mark) {
  if (v <= 0) return false;
  const NodeRecord* r = get_node_record(v);
  return r->number == mark && r->condition_row == 0;
}

}  // namespace

int32_t replace_output_marker(int16_t t, int32_t mark) {
  const TreeSpan& s = tree_driver.cur.spans[t];
  if (s.work_first < 0 || s.work_last < s.work_first) return -1;
  // The programs of a cycle's matches run from the last match on the tree
  // back to the first, so the next marker usually lies before the last one
  // found: the search goes back from there first, then on from there.
  int32_t& hint = tree_driver.marker_hints[t];
  if (hint < s.work_first || hint > s.work_last) hint = s.work_last;
  int32_t found = -1;
  for (int32_t q = hint; q >= s.work_first && found < 0; --q) {
    if (is_marker(sequence_value(t, q), mark)) found = q;
  }
  if (found < 0 && hint < s.work_last) {
    select_sequence(t, hint + 1);
    for (int64_t q = static_cast<int64_t>(hint) + 1; q <= s.work_last; ++q) {
      read_sequence_value();
      if (is_marker(tree_state.value_register, mark)) {
        found = static_cast<int32_t>(q);
        break;
      }
    }
  }
  if (found < 0) return -1;
  hint = found;
  put_sequence_value_at(t, found, get_node_record(sequence_value(t, found))->next_version);
  return found;
}

}  // namespace korv

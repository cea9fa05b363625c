// The text-dictionary matcher: looks the remaining text of the loaded
// choice point up in the current text dictionary and turns every reading
// into a choice point of its own.
//
// A decision tree over the word's attribute sets (matcher cells word_base +
// variable) leads to leaves; a leaf's length groups hold sorted entry texts
// of one length each, longest group first. The key is the remaining text
// read from its end backwards (pieces split off the end, the entry texts
// then stored reversed) or from its start (pieces_at_start). A binary search
// per group, its bounds narrowed by the failed group's cascade positions,
// finds the longest entry; its chain lists the shorter entries that also
// match. Each reading splits its piece off behind a separator (keyword 68,
// or keyword 2 when the piece is the whole remaining text) and is saved with
// its template row, then once more per extra template row; the shortest
// reading goes in first, so the engine, backtracking, tries the longest
// piece first.
//
// Cascade positions are absolute entry numbers: the first entry of the next
// group whose text is not below this entry's text cut to that group's
// length (one past the group when there is none). Bounds are kept inside
// the group being searched.
//
// Everything read from the dictionary is checked: a node, set entry, group,
// entry or text that is not in its table ends that path of the search (a
// text never matches past the entry texts); a decision path longer than the
// node table (a cycle) ends; a chain that does not lead into a later group
// of the leaf ends there. The alternative stack and the match list grow as
// a decision path or a chain needs, so no reading is dropped. A reading whose window
// would pass 32767 bytes is not pushed, and an empty piece is not split off
// a choice point whose own last piece was empty (it would repeat for ever).
#pragma once

#include <cstdint>

namespace korv {

inline constexpr int16_t MATCHER_LEAF = 0x4000;
inline constexpr int16_t MATCHER_EQUAL_SET = 0x0400;
// First room of the alternative stack ({node, set entry} pairs) and of the
// match list (a found entry and its chain); both grow when full.
inline constexpr int kMatcherAlternatives = 127;
inline constexpr int kMatcherMatchList = 64;

// Works on matcher.state at matcher.analysis_depth, as the engine prepared
// it (rule_position 0, MS_DICTIONARY_FIRST set). Saves one record per
// reading from analysis_depth on and leaves analysis_depth one past the
// last and matcher.state as the last record saved; with no reading nothing
// is saved and both stay as they were. Returns the records saved.
// Exhausted memory: message 181 and the run ends.
int32_t match_text_dictionary();

// The search index of the current text dictionary: for every length group,
// the first kIndexedPrefixBytes bytes of each entry text packed into one
// integer that orders as the bytes do, so that a probe of the binary
// search mostly reads the index alone; bytes past them are compared in the
// entry texts. The searches give what the byte comparison gives. A group
// whose entries or texts are not all in their tables is left to the byte
// comparison. A group whose texts are strictly increasing is searched for
// the key's place by halving, which ends at the entry or place that the
// probe-by-probe search ends at; other groups keep that search's probes. The index serves only while the tables it was made from are
// the current dictionary's. prepare_text_matcher_index makes it for the
// current dictionary (false: no memory, and the searches compare bytes);
// forget_text_matcher_index releases it, and the buffers that calls keep
// between them (the matcher store's release does both).
inline constexpr int32_t kIndexedPrefixBytes = 8;
bool prepare_text_matcher_index();
void forget_text_matcher_index();
// A strictly sorted group also has a table of its entries by their text:
// the entry equal to the key is taken from it when it lies within the
// bounds the search has narrowed to (there the halving would end at it);
// otherwise the halving runs. set_text_matcher_exact_lookup (test hook;
// on by default) turns the table's use on or off.
void set_text_matcher_exact_lookup(bool enabled);
// Test hook: the length groups with entries that the index holds while it
// serves the current dictionary; 0 when it does not serve.
int32_t text_matcher_indexed_groups();

}  // namespace korv

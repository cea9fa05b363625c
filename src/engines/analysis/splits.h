// The split and retry flags of an analysis rule: what a rule that has one
// of them makes of the state it leaves (after its edits), decided from the
// lengths of the state, its window text and the segment as it came in.
//
// Of AR_SPLIT_REMAINING, AR_SPLIT_BEFORE_PIECE, AR_SPLIT_AT_PIECE,
// AR_SPLIT_AT_BAR and AR_RETRY_REMAINING only the first that the rule has
// is looked at. Its cases are tested in order; a split hands the driver the
// length N of one part of the segment (the back part with pieces split off
// the end, the front part with pieces split off the start), a retry the
// length of the remaining text, which goes back into the segment's place.
// Two bytes compared with the segment match when equal or equal after both
// are translated through keyword 136 into keyword 137.
//
// Lengths (bytes): L the segment, R the remaining text, W the window, P the
// last piece, C all pieces split off; E the lowest window position that an
// edit changed (-1: none).
#pragma once

#include <cstdint>

namespace korv {

enum class SplitAction {
  kGoOn,       // the flag does nothing here: the rule's next step follows
  kBacktrack,  // the rule does not apply after all
  kSplit,      // the segment is cut: `length` is N
  kRetry,      // the remaining text is analysed again as the whole segment
};

struct SplitOutcome {
  SplitAction action = SplitAction::kGoOn;
  int32_t length = 0;
};

struct SplitState {
  int32_t L = 0, R = 0, W = 0, P = 0, C = 0, E = -1;
  const char* window = nullptr;   // B: W bytes
  const char* segment = nullptr;  // T: L bytes
};

// A split whose N is not inside 0 < N < L is no split (the rule
// backtracks), and a retry is made only with a remaining text that is
// shorter than the segment and not empty, so that the driver always makes
// progress; a comparison or a bar test outside the window or the segment
// does not match.
SplitOutcome decide_split(uint16_t flags, const SplitState& s);

}  // namespace korv

// The split and retry flags of analysis rules, case by case over the state
// a rule leaves: each row of the outcome table, and the outcomes that would
// not make progress (an empty part, a part that is the whole segment, a
// retry of a text that grew or is empty), which do not split or retry.
#include "engines/analysis/splits.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "engines/analysis/engine.h"
#include "runtime/app_file.h"

namespace korv {
namespace {

constexpr SplitAction kGoOn = SplitAction::kGoOn, kBack = SplitAction::kBacktrack,
                      kSplit = SplitAction::kSplit, kRetry = SplitAction::kRetry;

struct SplitCase {
  const char* what;
  uint16_t flags;
  int32_t L, R, P, C, E;
  std::string window;   // B (W is its length); "" for W = L bytes of 'x'
  std::string segment;  // T; "" for L bytes of 'x'
  SplitAction action;
  int32_t length;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.what << ": L " << c.L << " R " << c.R << " P " << c.P << " C " << c.C << " E " << c.E
      << " B '" << c.window << "' T '" << c.segment << "'";
}

const SplitCase kCases[] = {
    // Between the remaining text and the pieces.
    {"remaining: nothing left", AR_SPLIT_REMAINING, 3, 0, 1, 3, -1, "", "", kGoOn, 0},
    {"remaining: after pieces", AR_SPLIT_REMAINING, 5, 2, 1, 3, -1, "", "", kSplit, 3},
    {"remaining: shortened at the start", AR_SPLIT_REMAINING, 5, 3, 0, 0, 0, "", "", kSplit, 2},
    {"remaining: no piece, no edit", AR_SPLIT_REMAINING, 5, 3, 0, 0, -1, "", "", kGoOn, 0},
    {"remaining: edited at the start, whole", AR_SPLIT_REMAINING, 5, 5, 0, 0, 0, "", "", kGoOn, 0},
    {"remaining: grown past the segment", AR_SPLIT_REMAINING, 5, 6, 1, 1, 0, "", "", kBack, 0},
    // Before the last piece (pieces split off the start: "a+b+cde").
    {"before: no piece before the last", AR_SPLIT_BEFORE_PIECE, 5, 3, 1, 1, -1, "", "", kBack, 0},
    {"before: no edit", AR_SPLIT_BEFORE_PIECE, 5, 2, 1, 3, -1, "", "", kSplit, 2},
    {"before: piece and rest as in the segment", AR_SPLIT_BEFORE_PIECE, 5, 3, 1, 2, 3, "a+b+cde",
     "abcde", kSplit, 1},
    {"before: rest edited", AR_SPLIT_BEFORE_PIECE, 5, 3, 1, 2, 4, "a+b+cXe", "abcde", kBack, 0},
    {"before: piece edited", AR_SPLIT_BEFORE_PIECE, 5, 3, 1, 2, 2, "a+X+cde", "abcde", kBack, 0},
    {"before: rest grown past the segment", AR_SPLIT_BEFORE_PIECE, 5, 6, 1, 2, 4, "a+b+cdefgh",
     "abcde", kBack, 0},
    // After the pieces.
    {"at piece: no edit", AR_SPLIT_AT_PIECE, 5, 2, 1, 3, -1, "", "", kSplit, 2},
    {"at piece: no edit, one piece", AR_SPLIT_AT_PIECE, 5, 4, 1, 1, -1, "", "", kBack, 0},
    {"at piece: one-byte piece", AR_SPLIT_AT_PIECE, 6, 3, 1, 1, 0, "", "", kSplit, 3},
    {"at piece: one-byte piece, one byte edited away", AR_SPLIT_AT_PIECE, 5, 3, 1, 1, 0, "", "",
     kSplit, 1},
    {"at piece: longer piece", AR_SPLIT_AT_PIECE, 6, 3, 2, 2, 0, "", "", kSplit, 1},
    {"at piece: pieces make the segment, text left", AR_SPLIT_AT_PIECE, 4, 1, 2, 4, 0, "", "",
     kSplit, 3},
    {"at piece: pieces make the segment", AR_SPLIT_AT_PIECE, 4, 0, 2, 4, 0, "", "", kSplit, 2},
    {"at piece: pieces past the segment, text left", AR_SPLIT_AT_PIECE, 4, 1, 1, 5, 0, "", "",
     kSplit, 2},
    {"at piece: pieces past the segment", AR_SPLIT_AT_PIECE, 4, 0, 1, 5, 0, "", "", kSplit, 3},
    // At a bar.
    {"bar: no piece before the last", AR_SPLIT_AT_BAR, 5, 3, 1, 1, -1, "", "", kBack, 0},
    {"bar: no edit", AR_SPLIT_AT_BAR, 5, 2, 1, 2, -1, "", "", kSplit, 2},
    {"bar before the edit", AR_SPLIT_AT_BAR, 6, 2, 1, 3, 2, "x|xxxx", "", kSplit, 3},
    {"bar: pieces make the segment", AR_SPLIT_AT_BAR, 3, 0, 1, 3, 0, "xxx", "", kSplit, 2},
    {"bar: the last piece is the segment", AR_SPLIT_AT_BAR, 2, 0, 2, 3, 0, "xxx", "", kBack,
     0},
    {"bar before the pieces' end", AR_SPLIT_AT_BAR, 6, 3, 1, 2, 0, "x|xxxx", "", kSplit, 4},
    {"bar: none", AR_SPLIT_AT_BAR, 6, 3, 1, 2, 0, "xxxxxx", "", kBack, 0},
    // The retry.
    {"retry: shorter", AR_RETRY_REMAINING, 4, 3, 0, 0, 0, "", "", kRetry, 3},
    {"retry: after a piece", AR_RETRY_REMAINING, 4, 3, 1, 1, -1, "", "", kGoOn, 0},
    {"retry: grown past the segment", AR_RETRY_REMAINING, 4, 6, 0, 0, 0, "", "", kGoOn, 0},
    {"retry: nothing left", AR_RETRY_REMAINING, 4, 0, 0, 0, 0, "", "", kGoOn, 0},
    // Only the first flag of the rule is looked at.
    {"remaining before retry", AR_SPLIT_REMAINING | AR_RETRY_REMAINING, 4, 3, 0, 0, -1, "", "",
     kGoOn, 0},
};

class AnalysisSplitTest : public ::testing::TestWithParam<SplitCase> {
 protected:
  void SetUp() override {
    saved_ = tables.keyword_table;
    texts_.assign(140, "");
    texts_[136] = "X";  // translated into "x"
    texts_[137] = "x";
    for (const std::string& t : texts_) {
      pointers_.push_back(t.data());
      lengths_.push_back(static_cast<int32_t>(t.size()));
    }
    tables.keyword_table.count = static_cast<int32_t>(texts_.size());
    tables.keyword_table.texts = pointers_.data();
    tables.keyword_table.lengths = lengths_.data();
  }
  void TearDown() override { tables.keyword_table = saved_; }

  TextTable saved_;
  std::vector<std::string> texts_;
  std::vector<const char*> pointers_;
  std::vector<int32_t> lengths_;
};

TEST_P(AnalysisSplitTest, OutcomeFollowsTheFirstSplitFlag) {
  const SplitCase& c = GetParam();
  const std::string window = c.window.empty() ? std::string(static_cast<size_t>(c.L), 'x')
                                              : c.window;
  const std::string segment = c.segment.empty() ? std::string(static_cast<size_t>(c.L), 'x')
                                                : c.segment;
  SplitState s;
  s.L = c.L;
  s.R = c.R;
  s.W = static_cast<int32_t>(window.size());
  s.P = c.P;
  s.C = c.C;
  s.E = c.E;
  s.window = window.data();
  s.segment = segment.data();
  const SplitOutcome out = decide_split(c.flags, s);
  EXPECT_EQ(out.action, c.action);
  if (c.action == kSplit || c.action == kRetry) {
    EXPECT_EQ(out.length, c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, AnalysisSplitTest, ::testing::ValuesIn(kCases));

// The translation of keyword 136 into keyword 137 makes an edited byte
// match its segment byte: "X" in the rest reads as the segment's "x".
TEST_F(AnalysisSplitTest, BeforePieceComparesUnderTheTranslation) {
  const std::string window = "a+b+cXe", segment = "abcxe";
  SplitState s;
  s.L = 5;
  s.R = 3;
  s.W = static_cast<int32_t>(window.size());
  s.P = 1;
  s.C = 2;
  s.E = 5;
  s.window = window.data();
  s.segment = segment.data();
  const SplitOutcome out = decide_split(AR_SPLIT_BEFORE_PIECE, s);
  EXPECT_EQ(out.action, kSplit);
  EXPECT_EQ(out.length, 1);
}

}  // namespace
}  // namespace korv

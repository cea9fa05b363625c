#include "engines/analysis/splits.h"

#include "engines/analysis/engine.h"
#include "runtime/app_file.h"

namespace korv {

namespace {

constexpr int16_t KW_TRANSLATE_FROM = 136;
constexpr int16_t KW_TRANSLATE_TO = 137;
constexpr char kBar = 0x7C;

// The byte as the translation makes it: the byte of keyword 137 at the
// index of its first occurrence in keyword 136.
uint8_t translated(uint8_t c) {
  const char* from = keyword_text(KW_TRANSLATE_FROM);
  const int32_t n = keyword_length(KW_TRANSLATE_FROM);
  const int32_t m = keyword_length(KW_TRANSLATE_TO);
  for (int32_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(from[i]) == c) {
      return i < m ? static_cast<uint8_t>(keyword_text(KW_TRANSLATE_TO)[i]) : c;
    }
  }
  return c;
}

// Window bytes [b, b + n) against segment bytes [t, t + n) under the
// translation; a range outside the window or the segment does not match.
bool matches(const SplitState& s, int32_t b, int32_t t, int32_t n) {
  if (n < 0 || b < 0 || t < 0 || b + n > s.W || t + n > s.L) return false;
  for (int32_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(s.window[b + i]);
    const auto y = static_cast<uint8_t>(s.segment[t + i]);
    if (x != y && translated(x) != translated(y)) return false;
  }
  return true;
}

// Window byte i is the bar (false outside the window).
bool bar_at(const SplitState& s, int32_t i) { return i >= 0 && i < s.W && s.window[i] == kBar; }

SplitOutcome split(const SplitState& s, int32_t n) {
  // A part must be neither empty nor the whole segment.
  if (n <= 0 || n >= s.L) return {SplitAction::kBacktrack, 0};
  return {SplitAction::kSplit, n};
}

constexpr SplitOutcome kGoOn{SplitAction::kGoOn, 0};
constexpr SplitOutcome kBack{SplitAction::kBacktrack, 0};

}  // namespace

SplitOutcome decide_split(uint16_t flags, const SplitState& s) {
  const int32_t L = s.L, R = s.R, W = s.W, P = s.P, C = s.C, E = s.E;
  if ((flags & AR_SPLIT_REMAINING) != 0) {
    if (R == 0) return kGoOn;
    if (C > 0 || (C == 0 && E == 0 && R != L)) return split(s, L - R);
    return kGoOn;
  }
  if ((flags & AR_SPLIT_BEFORE_PIECE) != 0) {
    if (C - P <= 0) return kBack;
    if (E == -1 || (matches(s, W - R - 1 - P, L - R - P, P) && matches(s, W - R, L - R, R))) {
      return split(s, L - P - R);
    }
    return kBack;
  }
  if ((flags & AR_SPLIT_AT_PIECE) != 0) {
    if (E == -1) return split(s, C - P);
    if (C < L && P == 1 && R > 0) return split(s, C + R + 1 != L ? L - R : L - 1 - R);
    if (C < L) return split(s, L - P - R);
    if (C == L) return split(s, R > 0 ? L - R : L - P);
    return split(s, R > 0 ? L - R - P : L - P);
  }
  if ((flags & AR_SPLIT_AT_BAR) != 0) {
    if (C - P <= 0) return kBack;
    if (E == -1) return split(s, L - P - R);
    if (E > 0 && E < L && bar_at(s, E - 1)) return split(s, L - P - R);
    if (L - C <= 0) return L - P > 0 ? split(s, L - P) : kBack;
    if (bar_at(s, C - 1)) return split(s, L - C);
    return kBack;
  }
  if ((flags & AR_RETRY_REMAINING) != 0) {
    if (P == 0 && R > 0 && R < L) return {SplitAction::kRetry, R};
    return kGoOn;
  }
  return kGoOn;
}

}  // namespace korv

#include "runtime/text.h"

#include <gtest/gtest.h>

#include "support/app_builder.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/app_file.h"
#include "runtime/text_numbers.h"

namespace {

using korv::tables;

// ASCII to cells of `width` bytes, each holding its code little-endian.
std::string cells(const std::string& ascii, int width) {
  return fixture::encode_text(ascii, width);
}

// One cell of `width` bytes holding code little-endian.
std::string cell_of(uint32_t code, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>(code >> (8 * i) & 0xFF));
  return out;
}

std::string hex_of(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Shows bytes as hex so that a failing case prints what was written.
std::string shown(const std::string& bytes) { return hex_of(bytes); }

// A keyword or message table built in memory. Each text sits in a heap block
// of exactly its size, so that a read past a text shows under the address
// sanitizer.
class MemoryTable {
 public:
  explicit MemoryTable(int count) : blocks_(static_cast<size_t>(count)), texts_(count, ""),
                                    lengths_(count, 0) {}

  void set(int n, const std::string& bytes, int32_t length) {
    blocks_[n] = std::make_unique<char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
    std::memcpy(blocks_[n].get(), bytes.data(), bytes.size());
    texts_[n] = blocks_[n].get();
    lengths_[n] = length;
  }

  korv::TextTable table() {
    korv::TextTable t;
    t.count = static_cast<int32_t>(texts_.size());
    t.texts = texts_.data();
    t.lengths = lengths_.data();
    return t;
  }

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<const char*> texts_;
  std::vector<int32_t> lengths_;
};

// Sets the character tables and the few keywords and messages the helpers
// read: identity character tables, keyword 4 the digits, keyword 25 a tag,
// keyword 43 the blank, message 0 the NUL character, message 75 the digits
// and the minus. The table state is restored afterwards.
class TextTables : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_char_width_ = tables.char_width;
    saved_message_char_width_ = tables.message_char_width;
    saved_unicode_ = tables.text_is_unicode;
    saved_keywords_ = tables.keyword_table;
    saved_messages_ = tables.message_table;
    saved_ascii_ = tables.ascii_char_table;
    saved_message_cells_ = tables.message_char_table;
  }

  void TearDown() override {
    tables.char_width = saved_char_width_;
    tables.message_char_width = saved_message_char_width_;
    tables.text_is_unicode = saved_unicode_;
    tables.keyword_table = saved_keywords_;
    tables.message_table = saved_messages_;
    tables.ascii_char_table = saved_ascii_;
    tables.message_char_table = saved_message_cells_;
  }

  void use_widths(int cw, int mcw) {
    cw_ = cw;
    mcw_ = mcw;
    ascii_cells_.clear();
    for (int n = 0; n < 256; ++n) ascii_cells_ += cell_of(static_cast<uint32_t>(n), cw);
    message_cells_.clear();
    for (int n = 0; n < 128; ++n) message_cells_ += cell_of(static_cast<uint32_t>(n), mcw);
    set_keyword(korv::KW_DIGITS, "0123456789");
    set_keyword(korv::KW_NUMBER_OVERFLOW, "OVF");
    set_keyword(korv::KW_ESCAPE_LIMIT, " ");
    messages_.set(korv::MSG_TERMINATOR, std::string(static_cast<size_t>(mcw), '\0'), 1);
    set_message(korv::MSG_DIGITS, "0123456789-");
    tables.char_width = static_cast<int16_t>(cw);
    tables.message_char_width = static_cast<int16_t>(mcw);
    tables.text_is_unicode = 0;
    tables.keyword_table = keywords_.table();
    tables.message_table = messages_.table();
    tables.ascii_char_table = ascii_cells_.data();
    tables.message_char_table = message_cells_.data();
  }

  void set_keyword(int n, const std::string& ascii) {
    const std::string bytes = app(ascii);
    keywords_.set(n, bytes, static_cast<int32_t>(bytes.size()));
  }
  void set_message(int n, const std::string& ascii) {
    messages_.set(n, msg(ascii), static_cast<int32_t>(ascii.size()));
  }

  std::string app(const std::string& ascii) const { return cells(ascii, cw_); }
  std::string msg(const std::string& ascii) const { return cells(ascii, mcw_); }

  int cw_ = 1;
  int mcw_ = 1;

 private:
  MemoryTable keywords_{44};
  MemoryTable messages_{76};
  std::string ascii_cells_;
  std::string message_cells_;

  int16_t saved_char_width_ = 1;
  int16_t saved_message_char_width_ = 1;
  int16_t saved_unicode_ = 0;
  korv::TextTable saved_keywords_;
  korv::TextTable saved_messages_;
  char* saved_ascii_ = nullptr;
  char* saved_message_cells_ = nullptr;
};

// ---- Character count -----------------------------------------------------

constexpr int kWhole = -1;

struct CountCase {
  int cw;
  int unicode;
  std::string bytes;
  int nbytes;  // kWhole: the size of bytes
  int chars;
};

TEST_F(TextTables, CountTextChars) {
  const std::string utf8 = "a\xC3\xA9\xE2\x82\xAC";                       // 1 + 2 + 3 bytes
  const std::string utf16 = std::string("\x3D\xD8\x00\xDE\x41\x00", 6);  // pair + 'A'
  const CountCase cases[] = {
      {1, 1, utf8, kWhole, 3},
      {1, 0, utf8, kWhole, 6},
      {2, 1, utf16, kWhole, 2},
      {2, 0, utf16, kWhole, 3},
      {2, 1, utf16 + "B", kWhole, 2},  // an odd last byte is no unit
      {2, 1, std::string("\x00\xDC\x00\xDC", 4), kWhole, 0},  // lone low surrogates
      {2, 1, std::string("\x3D\xD8", 2), kWhole, 1},          // lone high surrogate
      {2, 0, "abcde", kWhole, 2},
      {4, 1, std::string(8, 'x'), kWhole, 2},
      {4, 0, std::string(9, 'x'), kWhole, 2},
      {1, 1, utf8, 0, 0},
      {2, 1, utf16, -4, 0},
  };
  for (const CountCase& c : cases) {
    use_widths(c.cw, 1);
    tables.text_is_unicode = static_cast<int16_t>(c.unicode);
    const int nbytes = c.nbytes == kWhole ? static_cast<int>(c.bytes.size()) : c.nbytes;
    EXPECT_EQ(korv::count_text_chars(c.bytes.data(), nbytes), c.chars)
        << "cw " << c.cw << " unicode " << c.unicode << " bytes " << shown(c.bytes) << " nbytes "
        << nbytes;
  }
}

// ---- Value-set shift ------------------------------------------------------

struct ShiftCase {
  std::vector<int> bits;
  int16_t n;
  std::vector<int> expected;
};

void set_bits(uint32_t set[8], const std::vector<int>& bits) {
  std::memset(set, 0, 32);
  for (int b : bits) set[b / 32] |= 1u << (b % 32);
}

TEST(ValueSetShift, MovesBitsAndClearsVacatedOnes) {
  const ShiftCase cases[] = {
      {{255}, 255, {0}},
      {{0}, -255, {255}},
      {{0, 1, 254, 255}, 255, {0}},
      {{0, 1, 254, 255}, -255, {255}},
      {{32, 100, 255}, 32, {0, 68, 223}},
      {{0, 100, 223}, -32, {32, 132, 255}},
      {{5, 31, 32, 200}, 0, {5, 31, 32, 200}},
      {{32}, 1, {31}},
      {{31}, -1, {32}},
      {{0, 64}, 33, {31}},
      {{31, 224}, -33, {64}},
      {{0, 255}, 1, {254}},
      {{0, 255}, -1, {1}},
      {{7, 77, 177}, 70, {7, 107}},
      {{7, 77, 177}, -70, {77, 147, 247}},
      {{0, 128, 255}, 256, {}},
      {{0, 128, 255}, -256, {}},
      {{0, 128, 255}, 32767, {}},
      {{0, 128, 255}, -32768, {}},
  };
  for (const ShiftCase& c : cases) {
    uint32_t set[8];
    uint32_t expected[8];
    set_bits(set, c.bits);
    set_bits(expected, c.expected);
    korv::shift_value_set(set, c.n);
    for (int w = 0; w < 8; ++w) {
      EXPECT_EQ(set[w], expected[w]) << "shift by " << c.n << ", word " << w;
    }
  }
}

TEST(ValueSetShift, WholeWordsMoveIntact) {
  uint32_t set[8];
  for (int w = 0; w < 8; ++w) set[w] = 0x11111111u * static_cast<uint32_t>(w + 1);
  korv::shift_value_set(set, 64);
  for (int w = 0; w < 6; ++w) EXPECT_EQ(set[w], 0x11111111u * static_cast<uint32_t>(w + 3));
  EXPECT_EQ(set[6], 0u);
  EXPECT_EQ(set[7], 0u);
  korv::shift_value_set(set, -96);
  EXPECT_EQ(set[0], 0u);
  EXPECT_EQ(set[1], 0u);
  EXPECT_EQ(set[2], 0u);
  for (int w = 3; w < 8; ++w) EXPECT_EQ(set[w], 0x11111111u * static_cast<uint32_t>(w));
}

// ---- Cases at every width ---------------------------------------------------

struct Widths {
  int cw;
  int mcw;
};

// Application and message widths differ in most runs, so that a helper that
// reads the wrong character table fails.
class TextAtWidths : public TextTables, public ::testing::WithParamInterface<Widths> {
 protected:
  void SetUp() override {
    TextTables::SetUp();
    use_widths(GetParam().cw, GetParam().mcw);
  }
};

std::string width_name(const ::testing::TestParamInfo<Widths>& info) {
  return "cw" + std::to_string(info.param.cw) + "_mcw" + std::to_string(info.param.mcw);
}

INSTANTIATE_TEST_SUITE_P(Widths, TextAtWidths,
                         ::testing::Values(Widths{1, 1}, Widths{2, 2}, Widths{4, 4}, Widths{1, 4},
                                           Widths{2, 1}, Widths{4, 2}),
                         width_name);

// ---- Integer parsers -------------------------------------------------------

struct IntCase {
  std::string text;
  int ok;
  int32_t value;
};

const IntCase kIntCases[] = {
    {"", 1, 0},
    {"-", 1, 0},
    {"+", 1, 0},
    {"007", 1, 7},
    {"-45", 1, -45},
    {"+12", 1, 12},
    {"0", 1, 0},
    {"2147483647", 1, 2147483647},
    {"-2147483648", 1, INT32_MIN},
    // No overflow test: the value wraps at 32 bits.
    {"2147483648", 1, INT32_MIN},
    {"4294967296", 1, 0},
    {"4294967301", 1, 5},
    {"-4294967295", 1, 1},
    {"+-1", 0, 0},
    {"-+1", 0, 0},
    {"--1", 0, 0},
    {"1-", 0, 0},
    {"1-2", 0, 0},
    {"12a", 0, 0},
    {" 1", 0, 0},
    {"1.0", 0, 0},
};

TEST_P(TextAtWidths, ParseAppInt) {
  for (const IntCase& c : kIntCases) {
    const std::string text = app(c.text);
    int32_t out = 12345;
    EXPECT_EQ(korv::parse_app_int(text.data(), static_cast<int16_t>(text.size()), &out), c.ok)
        << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.value : 12345) << "'" << c.text << "'";
  }
}

TEST_P(TextAtWidths, ParseMessageInt) {
  for (const IntCase& c : kIntCases) {
    const std::string text = msg(c.text);
    int32_t out = 12345;
    EXPECT_EQ(korv::parse_message_int(text.data(), static_cast<int16_t>(text.size()), &out), c.ok)
        << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.value : 12345) << "'" << c.text << "'";
  }
}

TEST_P(TextAtWidths, ParseIntEdgesOfTheByteCount) {
  const std::string text = app("12");
  int32_t out = 9;
  EXPECT_EQ(korv::parse_app_int(text.data(), -3, &out), 1);  // no text: 0
  EXPECT_EQ(out, 0);
  EXPECT_EQ(korv::parse_app_int(text.data(), static_cast<int16_t>(cw_), &out), 1);
  EXPECT_EQ(out, 1);
  if (cw_ > 1) {  // a character cut short is no digit
    out = 9;
    EXPECT_EQ(korv::parse_app_int(text.data(), static_cast<int16_t>(text.size() - 1), &out), 0);
    EXPECT_EQ(out, 9);
  }
}

// ---- Real parsers ----------------------------------------------------------

struct RealCase {
  std::string text;
  int ok;
  double value;
  bool exact;  // else within a relative 1e-15 (double) / 1e-6 (float)
};

const RealCase kRealCases[] = {
    {"-2.25e3", 1, -2250, true},
    {"1e-2", 1, 0.01, true},
    {"e5", 1, 100000, true},
    {"1e+", 1, 1, true},
    {"1e", 1, 1, true},
    {"1.5", 1, 1.5, true},
    {".5", 1, 0.5, true},
    {"5.", 1, 5, true},
    {"-0.5", 1, -0.5, true},
    {"+7", 1, 7, true},
    {"1E2", 1, 100, true},
    {"1f2", 1, 100, true},
    {"1F-1", 1, 0.1, true},
    {"-e2", 1, -100, true},
    {"2.5e-1", 1, 0.25, true},
    {"0", 1, 0, true},
    {"0e999", 1, 0, true},  // not 0 x infinity
    {"007.50", 1, 7.5, true},
    // Beyond nine fraction digits or 32-bit integer parts: close, not wrapped.
    {"0.1234567890", 1, 0.1234567890, false},
    {"0.12345678901234567890123", 1, 0.12345678901234567890123, false},
    {"4294967296", 1, 4294967296.0, true},
    {"12345678901234567890123", 1, 1.2345678901234567890123e22, false},
    {"12345678901234567890123.456", 1, 1.2345678901234567890123e22, false},
    {"0.000000000000000000000000001234", 1, 1.234e-27, false},
    {"0.001e30", 1, 1e27, false},
    // A huge exponent ends at once, and one past 32 bits does not wrap.
    {"1e2000000000", 1, std::numeric_limits<double>::infinity(), true},
    {"1e4294967297", 1, std::numeric_limits<double>::infinity(), true},
    {"1e-2000000000", 1, 0, true},
    {"", 0, 0, true},
    {"-", 0, 0, true},
    {"+", 0, 0, true},
    {".", 0, 0, true},
    {"e", 0, 0, true},
    {"-e+", 0, 0, true},
    {"1.2.3", 0, 0, true},
    {"1e2e3", 0, 0, true},
    {"1e2E3", 0, 0, true},
    {"1e2.5", 0, 0, true},
    {"1e.5", 0, 0, true},
    {"1-2", 0, 0, true},
    {"--1", 0, 0, true},
    {"1e+-2", 0, 0, true},
    {"1e2-", 0, 0, true},
    {"1+e2", 0, 0, true},
    {"1x", 0, 0, true},
    {"1 ", 0, 0, true},
};

template <typename T>
void expect_real(const RealCase& c, int ok, T out, T sentinel, double tolerance) {
  ASSERT_EQ(ok, c.ok) << "'" << c.text << "'";
  if (!c.ok) {
    EXPECT_EQ(out, sentinel) << "'" << c.text << "' changed the output";
    return;
  }
  const T expected = static_cast<T>(c.value);
  if (c.exact || std::isinf(expected) || expected == 0) {
    EXPECT_EQ(out, expected) << "'" << c.text << "'";
  } else {
    EXPECT_NEAR(out, expected, std::fabs(expected) * tolerance) << "'" << c.text << "'";
  }
}

TEST_P(TextAtWidths, ParseAppDouble) {
  for (const RealCase& c : kRealCases) {
    const std::string text = app(c.text);
    double out = -77;
    const int ok = korv::parse_app_double(text.data(), static_cast<int16_t>(text.size()), &out);
    expect_real<double>(c, ok, out, -77, 1e-15);
  }
}

TEST_P(TextAtWidths, ParseAppFloat) {
  for (const RealCase& c : kRealCases) {
    const std::string text = app(c.text);
    float out = -77;
    const int ok = korv::parse_app_float(text.data(), static_cast<int16_t>(text.size()), &out);
    expect_real<float>(c, ok, out, -77, 1e-6);
  }
}

TEST_P(TextAtWidths, ParseRealScalesInTheTargetPrecision) {
  // 10^40 is beyond single precision but the value is not; 1e-50 is below it.
  const std::string in_range = app("0.00001e40");
  float f = 0;
  ASSERT_EQ(korv::parse_app_float(in_range.data(), static_cast<int16_t>(in_range.size()), &f), 1);
  EXPECT_NEAR(f, 1e35f, 1e29f);
  const std::string tiny = app("1e-50");
  ASSERT_EQ(korv::parse_app_float(tiny.data(), static_cast<int16_t>(tiny.size()), &f), 1);
  EXPECT_EQ(f, 0.0f);
  double d = 0;
  ASSERT_EQ(korv::parse_app_double(tiny.data(), static_cast<int16_t>(tiny.size()), &d), 1);
  EXPECT_NEAR(d, 1e-50, 1e-64);
}

// ---- Integer writers -------------------------------------------------------

struct FormatIntCase {
  int32_t v;
  std::string text;
};

const FormatIntCase kFormatIntCases[] = {
    {0, "0"},
    {7, "7"},
    {-45, "-45"},
    {1000, "1000"},
    {2147483647, "2147483647"},
    {INT32_MIN, "-2147483648"},
    {-1, "-1"},
};

TEST_P(TextAtWidths, FormatAppInt) {
  for (const FormatIntCase& c : kFormatIntCases) {
    char buf[128];
    const int16_t n = korv::format_app_int(buf, c.v);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app(c.text)) << c.v;
  }
}

TEST_P(TextAtWidths, FormatMessageInt) {
  for (const FormatIntCase& c : kFormatIntCases) {
    char buf[128];
    const int16_t n = korv::format_message_int(buf, c.v);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg(c.text)) << c.v;
  }
}

// The digits come from keyword 4 and message 75; the application's minus is
// its '-' cell, the message minus is character 10 of message 75.
TEST_P(TextAtWidths, FormatIntTakesDigitsFromTheirTexts) {
  set_keyword(korv::KW_DIGITS, "ABCDEFGHIJ");
  set_message(korv::MSG_DIGITS, "abcdefghij~");
  char buf[128];
  int16_t n = korv::format_app_int(buf, -109);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app("-BAJ"));
  n = korv::format_message_int(buf, -109);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg("~baj"));
}

// A digit text too short for a digit is never read past; the character
// table's digit stands in.
TEST_P(TextAtWidths, FormatIntWithShortDigitTexts) {
  set_keyword(korv::KW_DIGITS, "01");
  set_message(korv::MSG_DIGITS, "0123");
  char buf[128];
  int16_t n = korv::format_app_int(buf, -591);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app("-591"));
  n = korv::format_message_int(buf, -591);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg("-591"));
}

// ---- Real writers ----------------------------------------------------------

struct FormatRealCase {
  double v;
  std::string as_float;   // "" when the case is for double only
  std::string as_double;  // "" when the case is for float only
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const FormatRealCase kFormatRealCases[] = {
    {0, "0", "0"},
    {0.5, "0.5", "0.5"},
    {-0.5, "-0.5", "-0.5"},
    {1.5, "0.15e+1", "0.15e+1"},
    {-1.5, "-0.15e+1", "-0.15e+1"},
    {100, "0.1e+3", "0.1e+3"},
    {0.25, "0.25", "0.25"},
    // Scaling and digits run in the writer's own precision, so a value that
    // is not a short binary fraction shows that precision's digits, up to
    // nine of them; the double remainder of 1234.5 never falls below 1e-307.
    {1234.5, "0.123449993e+4", "0.123450000e+4"},
    {0.01, "0.999999904e-2", "0.1e-1"},
    {1.0 / 3.0, "", "0.333333333"},
    // Bounds: above 1e38 (float) or 1e308 (double), infinities and NaN
    // write the overflow keyword.
    {2e38, "OVF", "0.2e+39"},
    {-2e38, "OVF", "-0.2e+39"},
    {kInf, "OVF", "OVF"},
    {-kInf, "OVF", "OVF"},
    {kNaN, "OVF", "OVF"},
    {-kNaN, "OVF", "OVF"},
    // The single-precision zero band is -1e-37 < v < 1e-38, not symmetric.
    {-5e-38, "0", ""},
    {-1e-38, "0", ""},
    {5e-38, "0.499999952e-37", ""},
    {-2e-37, "-0.199999990e-36", ""},
    {-5e-308, "", "0"},
    {5e-308, "", "0"},
    {2e-307, "", "0.199999999e-306"},
    {-2e-307, "", "-0.199999999e-306"},
};

TEST_P(TextAtWidths, FormatAppFloat) {
  for (const FormatRealCase& c : kFormatRealCases) {
    if (c.as_float.empty()) continue;
    char buf[128];
    const int16_t n = korv::format_app_float(buf, static_cast<float>(c.v));
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app(c.as_float)) << c.v;
  }
}

TEST_P(TextAtWidths, FormatAppDouble) {
  for (const FormatRealCase& c : kFormatRealCases) {
    if (c.as_double.empty()) continue;
    char buf[128];
    const int16_t n = korv::format_app_double(buf, c.v);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app(c.as_double)) << c.v;
  }
}

// Nine digits at most, and the widest outputs fit the documented bound.
TEST_P(TextAtWidths, FormatRealLongestOutput) {
  char buf[256];
  const int16_t n = korv::format_app_double(buf, -1.2345678912345e-300);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app("-0.123456789e-299"));
  EXPECT_LE(n, korv::kMaxNumberTextChars * cw_);
}

TEST_P(TextAtWidths, NumberOverflowKeywordIsCutToTheNumberBound) {
  set_keyword(korv::KW_NUMBER_OVERFLOW, std::string(40, '*'));
  char buf[256];
  const int16_t n = korv::format_app_float(buf, -3e38f);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            app(std::string(static_cast<size_t>(korv::kMaxNumberTextChars), '*')));
}

// Parsing what the writers write gives the value back, within the nine digits.
TEST_P(TextAtWidths, RealsRoundTrip) {
  const double values[] = {1.5, -0.5, 100, 3.14159265, -2.5e-20, 6.02214076e23, 1e300, -7e-300};
  for (double v : values) {
    char buf[256];
    const int16_t n = korv::format_app_double(buf, v);
    double back = 0;
    ASSERT_EQ(korv::parse_app_double(buf, n, &back), 1) << v;
    EXPECT_NEAR(back, v, std::fabs(v) * 1e-8) << v;
  }
}

// ---- Message text ----------------------------------------------------------

// Arguments are NUL-ended byte strings; each is held in a block of exactly
// its size, so a read past its NUL shows under the address sanitizer.
int16_t length_of_argument(const std::string& bytes) {
  auto block = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(block.get(), bytes.data(), bytes.size());
  block[bytes.size()] = '\0';
  return korv::get_message_text_length(block.get());
}

TEST_P(TextAtWidths, MessageTextLengthStopsAtTheArgumentEnd) {
  // Only whole characters before the NUL count; a cell holding the NUL (or
  // any 0 byte) is the end.
  const std::string arguments[] = {"", "1", "12", "123", "1234", "12345", "1234567", "12345678"};
  for (const std::string& a : arguments) {
    EXPECT_EQ(length_of_argument(a), static_cast<int16_t>(a.size() / static_cast<size_t>(mcw_)))
        << "'" << a << "' at width " << mcw_;
  }
}

TEST_P(TextAtWidths, MessageTextLengthStopsAtMessageZero) {
  // A terminator whose cell holds no 0 byte, so that it can appear in an
  // argument at any width.
  const std::string hash(static_cast<size_t>(mcw_), '#');
  MemoryTable messages(1);
  messages.set(0, hash, 1);
  tables.message_table = messages.table();
  const std::string a(static_cast<size_t>(mcw_), 'a');
  const std::string b(static_cast<size_t>(mcw_), 'b');
  EXPECT_EQ(length_of_argument(a + b + hash + a), 2);
  EXPECT_EQ(length_of_argument(hash + a), 0);
  EXPECT_EQ(length_of_argument(a + b + a), 3);
  if (mcw_ > 1) {  // '#' bytes not at a character boundary are no terminator
    EXPECT_EQ(length_of_argument(a + "a" + hash + b.substr(1)), 3);
  }
}

TEST_P(TextAtWidths, ConvertMessageToAppText) {
  struct Case {
    std::string src;  // message text, ended by message 0 when it holds one
    std::string app_text;
  };
  const std::string nul = std::string(static_cast<size_t>(mcw_), '\0');
  const std::string unknown = cell_of(0xC3, mcw_);  // beyond the 128 cells
  const Case cases[] = {
      {msg("AB") + nul, "AB"},
      {nul, ""},
      {msg("x") + nul + msg("after"), "x"},
      {msg("a") + unknown + msg("b") + nul, "ab"},
      {msg("name.txt") + nul, "name.txt"},
  };
  for (const Case& c : cases) {
    char buf[256];
    const int n = korv::convert_message_to_app_text(c.src.data(), buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app(c.app_text)) << shown(c.src);
  }
}

// ---- Dump escapes ----------------------------------------------------------

TEST_P(TextAtWidths, FormatCharEscaped) {
  struct Case {
    uint32_t code;
    std::string escaped;  // "#" : '\' 'x' and the hex digits of the character
    std::string paren;
  };
  const Case cases[] = {
      {' ', "\\ ", " "},   {'(', "\\(", "("},  {')', "\\)", "\\)"}, {',', "\\,", ","},
      {'\\', "\\\\", "\\\\"}, {'a', "a", "a"},  {'x', "x", "x"},     {'~', "~", "~"},
      {'!', "!", "!"},     {0x1F, "#", "#"},   {0, "#", "#"},       {'\n', "#", "#"},
      {0xE9, "\xE9", "\xE9"},  // bytes compare unsigned: above the blank
  };
  for (const Case& c : cases) {
    const std::string ch = cell_of(c.code, cw_);
    const std::string hex_form = app("\\x" + hex_of(ch));
    char buf[128];
    int16_t n = korv::format_char_escaped(buf, ch.data());
    EXPECT_EQ(shown(std::string(buf, static_cast<size_t>(n))),
              shown(c.escaped == "#" ? hex_form : app(c.escaped)))
        << "code " << c.code;
    n = korv::format_char_escaped_paren(buf, ch.data());
    EXPECT_EQ(shown(std::string(buf, static_cast<size_t>(n))),
              shown(c.paren == "#" ? hex_form : app(c.paren)))
        << "code " << c.code;
  }
}

// With wide characters the first differing byte decides, not the code.
TEST_P(TextAtWidths, EscapeLimitComparesBytesInOrder) {
  if (cw_ == 1) GTEST_SKIP() << "one-byte characters have one order";
  const std::string low_first = cell_of(0x0100, cw_);   // 00 01 ...: below 20 00
  const std::string high_first = cell_of(0x0120, cw_);  // 20 01 ...: above 20 00
  char buf[128];
  int16_t n = korv::format_char_escaped(buf, low_first.data());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app("\\x" + hex_of(low_first)));
  n = korv::format_char_escaped(buf, high_first.data());
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), high_first);
}

TEST_P(TextAtWidths, FormatCharHex) {
  const uint32_t codes[] = {0, 'A', 0xAB, 0xFF, 0x12345678};
  for (uint32_t code : codes) {
    const std::string ch = cell_of(code, cw_);
    char buf[128];
    const int16_t n = korv::format_char_hex(buf, ch.data());
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), app(hex_of(ch))) << code;
  }
}

TEST_P(TextAtWidths, ParseHexByte) {
  struct Case {
    std::string digits;
    uint8_t value;
  };
  // Upper-case digits only; any other character counts as 0.
  const Case cases[] = {{"00", 0}, {"AB", 0xAB}, {"0F", 0x0F}, {"FF", 0xFF},
                        {"9A", 0x9A}, {"ab", 0x00}, {"G7", 0x07}, {"3-", 0x30}};
  for (const Case& c : cases) {
    const std::string text = app(c.digits);
    uint8_t out = 0x55;
    EXPECT_EQ(korv::parse_hex_byte(&out, text.data()), 2 * cw_);
    EXPECT_EQ(out, c.value) << c.digits;
  }
}

// Every character decodes back from its escaped form, consuming exactly it.
TEST_P(TextAtWidths, ParseEscapedCharInvertsTheEscapes) {
  std::vector<uint32_t> codes;
  for (uint32_t c = 0; c < 256; ++c) codes.push_back(c);
  if (cw_ > 1) codes.insert(codes.end(), {0x0100, 0x0120, 0xFFFF});
  if (cw_ > 2) codes.insert(codes.end(), {0x12345678, 0x00FF0000});
  for (uint32_t code : codes) {
    const std::string ch = cell_of(code, cw_);
    char escaped[128];
    const int16_t written = korv::format_char_escaped(escaped, ch.data());
    char back[4] = {};
    EXPECT_EQ(korv::parse_escaped_char(back, escaped, written), written) << code;
    EXPECT_EQ(std::string(back, static_cast<size_t>(cw_)), ch) << code;
  }
}

TEST_P(TextAtWidths, ParseEscapedCharForms) {
  struct Case {
    std::string src;
    int available_chars;  // the bound, in characters; the source may be longer
    int consumed_chars;
    std::string decoded;  // one character
  };
  const std::string x_hex = "\\x" + hex_of(cell_of('Q', cw_));
  const int hex_chars = static_cast<int>(x_hex.size());
  const Case cases[] = {
      {"ab", 2, 1, "a"},
      {"\\y", 2, 2, "y"},
      {"\\\\", 2, 2, "\\"},
      {"\\ b", 3, 2, " "},
      {x_hex + "z", hex_chars + 1, hex_chars, "Q"},
      // An escape cut short by the bound decodes as the characters there.
      {x_hex, hex_chars - 1, 2, "x"},
      {"\\y", 1, 1, "\\"},
  };
  for (const Case& c : cases) {
    const std::string src = app(c.src);
    char out[4] = {};
    const int16_t consumed =
        korv::parse_escaped_char(out, src.data(), c.available_chars * cw_);
    EXPECT_EQ(consumed, c.consumed_chars * cw_) << c.src;
    EXPECT_EQ(std::string(out, static_cast<size_t>(cw_)), app(c.decoded)) << c.src;
  }
  // Less than one character available: nothing is decoded.
  const std::string one = app("a");
  char out[4] = {'k', 'k', 'k', 'k'};
  EXPECT_EQ(korv::parse_escaped_char(out, one.data(), cw_ - 1), 0);
  EXPECT_EQ(out[0], 'k');
}

}  // namespace

// Command scripts and lookup files in the standard application's syntax:
// fields between "'" delimiters, B values "Y" / "N", numbers ended by a
// blank, "$" as the end marker, "\n" between commands.
#include <fstream>
#include <string>

#include "support/app_builder.h"

namespace fixture {

void Script::separate() {
  if (!text_.empty() && text_.back() != '\n') text_ += ' ';
}

void Script::start_line() {
  if (!text_.empty() && text_.back() != '\n') text_ += '\n';
}

Script& Script::command(int keyword) { return word(standard_keyword(keyword)); }

Script& Script::word(const std::string& w) {
  start_line();
  text_ += "'" + w + "'";
  return *this;
}

Script& Script::c(const std::string& text) {
  separate();
  text_ += "'" + text + "'";
  return *this;
}

Script& Script::f(const std::string& text) { return c(text); }

Script& Script::numbered(int32_t number) {
  separate();
  text_ += "'" + std::to_string(number) + " ";
  return *this;
}

Script& Script::b(bool flag) {
  separate();
  text_ += flag ? "'Y'" : "'N'";
  return *this;
}

Script& Script::l(int32_t number) {
  separate();
  text_ += std::to_string(number) + " ";
  return *this;
}

Script& Script::raw(const std::string& text) {
  text_ += text;
  return *this;
}

Script& Script::line() {
  text_ += '\n';
  return *this;
}

Script& Script::end() {
  start_line();
  text_ += '$';
  return *this;
}

bool write_lookup_file(const std::string& path, const std::map<int32_t, std::string>& entries) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  for (const auto& [number, text] : entries) out << number << ':' << text << '\n';
  return static_cast<bool>(out);
}

}  // namespace fixture

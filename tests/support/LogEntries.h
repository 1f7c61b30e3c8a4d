// Parses a log file into its entries, for tests that check what was logged.
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace tavo::test {

struct Entry {
  std::string stamp, tag, level, message;
};

// Splits a log file into its entries; fails the test on any line that does
// not have the entry layout.
inline std::vector<Entry> parseEntries(const std::string& text) {
  static const std::regex kEntry(
      R"(^\[(\d{8}:\d{6}\.\d{6})\]\[([^\]]*)\]\[(VERB|DEBG|INFO|WARN |ERR |    )\] (.*)$)");
  std::vector<Entry> entries;
  if (text.empty()) return entries;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    std::smatch m;
    if (std::regex_match(line, m, kEntry)) {
      entries.push_back({m[1], m[2], m[3], m[4]});
    } else {
      ADD_FAILURE() << "not an entry: [" << line << "]";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return entries;
}

}  // namespace tavo::test

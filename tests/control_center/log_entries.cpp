/*
 * Collects by regex, in log order, the text after each stamp; an entry lacking its final \r\n is
 * skipped.
 */
#include "log_entries.h"

#include <regex>

std::vector<std::string> LogEntries(const std::string& log) {
  std::vector<std::string> lines;
  static const std::regex entry(R"(\[[^\]]*\]: ([^\r\n]*)\r\n)");
  for (std::sregex_iterator it(log.begin(), log.end(), entry), end; it != end; ++it)
    lines.push_back((*it)[1].str());
  return lines;
}

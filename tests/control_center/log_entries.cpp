#include "log_entries.h"

#include <regex>

std::vector<std::string> LogEntries(const std::string& log) {
  std::vector<std::string> lines;
  static const std::regex entry(R"(\r\n\[[^\]]*\]: )");
  std::sregex_token_iterator it(log.begin(), log.end(), entry, -1), end;
  for (; it != end; ++it)
    if (!it->str().empty()) lines.push_back(it->str());
  return lines;
}

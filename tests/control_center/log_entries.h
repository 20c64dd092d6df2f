// The entries of a control-center log ("[<time>]: text\r\n" each), without their time stamps.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> LogEntries(const std::string& log);

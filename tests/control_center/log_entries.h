// The entries of a control-center log ("\r\n[<time>]: text" each), without their time stamps.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> LogEntries(const std::string& log);

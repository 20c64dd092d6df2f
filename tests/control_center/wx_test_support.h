// Helpers of the in-process window suites: pumping the toolkit until a condition holds, reading
// files, removing trees.
#pragma once

#include <functional>
#include <string>

// Runs the toolkit's pending events, timers and idle handlers until done() or the deadline
// (seconds) passes; returns done().
bool PumpUntil(const std::function<bool()>& done, double seconds = 30);
// Runs the toolkit for a short while (lets deferred work settle).
void PumpFor(double seconds);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
void RemoveTree(const std::string& path);

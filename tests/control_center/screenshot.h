// Screenshots of the whole X screen ($DISPLAY) and the sampling of their pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One control of the layout file.
struct Control {
  int x = 0, y = 0, width = 0, height = 0;
  bool shown = false;
  std::string label;
};

struct Screenshot {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  struct Pixel {
    int r, g, b;
  };
  Pixel At(int x, int y) const;
  // Pixels of a rectangle for which pred holds.
  int Count(const Control& area, const std::function<bool(Pixel)>& pred) const;
  // Distinct colours in the rectangle (up to a limit).
  int Colours(const Control& area) const;
  // Writes the picture as a binary PPM (P6).
  bool Save(const std::string& path) const;
};

Screenshot TakeScreenshot();

// What a shell command prints on its standard output.
std::string CommandOutput(const std::string& command);

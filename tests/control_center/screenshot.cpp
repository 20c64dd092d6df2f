#include "screenshot.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

std::string CommandOutput(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  return out;
}

Screenshot TakeScreenshot() {
  Screenshot shot;
  const std::string ppm = CommandOutput("import -window root -depth 8 ppm:- 2>/dev/null");
  std::istringstream in(ppm);
  std::string magic;
  int maxValue = 0;
  in >> magic >> shot.width >> shot.height >> maxValue;
  in.get();
  if (magic != "P6" || maxValue != 255) return Screenshot{};
  shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
  in.read(reinterpret_cast<char*>(shot.rgb.data()), static_cast<std::streamsize>(shot.rgb.size()));
  return shot;
}

Screenshot::Pixel Screenshot::At(int x, int y) const {
  const size_t i = (static_cast<size_t>(y) * width + x) * 3;
  return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

int Screenshot::Count(const Control& area, const std::function<bool(Pixel)>& pred) const {
  int count = 0;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x)
      if (pred(At(x, y))) ++count;
  return count;
}

int Screenshot::Colours(const Control& area) const {
  std::set<int> colours;
  for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y)
    for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
      const Pixel p = At(x, y);
      colours.insert(p.r << 16 | p.g << 8 | p.b);
      if (colours.size() >= 4096) return static_cast<int>(colours.size());
    }
  return static_cast<int>(colours.size());
}

bool Screenshot::Save(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  out.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  return static_cast<bool>(out);
}

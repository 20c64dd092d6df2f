// Picture files as a reference decoder reads them: the SDK's JPEG and BMP snapshots checked with
// ImageMagick rather than with anything of the SDK.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Decodes a picture file with ImageMagick into top-down R, G, B rows.
inline bool DecodeWithImageMagick(const std::string& path, unsigned* width, unsigned* height,
                                  std::vector<uint8_t>* rgb) {
  const std::string command = "convert '" + path + "' -depth 8 ppm:- 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  unsigned maximum = 0;
  bool ok = fscanf(pipe, "P6 %u %u %u", width, height, &maximum) == 3 && maximum == 255 &&
            fgetc(pipe) != EOF && *width > 0 && *height > 0 && *width <= 4096 && *height <= 4096;
  if (ok) {
    rgb->resize(size_t{*width} * *height * 3);
    ok = fread(rgb->data(), 1, rgb->size(), pipe) == rgb->size();
  }
  return pclose(pipe) == 0 && ok;
}

// vx-dspimg: builds a "DSPIMG.LIB" from a text description, and lists the sections a loader
// must send to a DSP of a chip type.
//
//   vx-dspimg build DESCRIPTION OUTPUT
//   vx-dspimg sections DESCRIPTION CHIP-TYPE
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "LibraryDescription.h"

namespace {

dspimg::LibraryPlan ReadDescription(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path);
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const size_t slash = path.rfind('/');
  return dspimg::ParseDescription(text, slash == std::string::npos ? "." : path.substr(0, slash));
}

int Build(const std::string& description, const std::string& output) {
  const std::vector<uint8_t> library =
      dspimg::BuildLibrary(dspimg::MakeDirectory(ReadDescription(description)));
  const std::string temporary = output + ".part";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(library.data()), static_cast<std::streamsize>(library.size()));
    if (!file) throw std::runtime_error("cannot write " + temporary);
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) throw std::runtime_error("cannot write " + output);
  return 0;
}

int ListSections(const std::string& description, uint32_t chipType) {
  for (const dspimg::ImagePlan& image : ReadDescription(description).images) {
    for (uint32_t chip : image.chipTypes) {
      if (chip != chipType) continue;
      const std::vector<dspimg::Section> sections = dspimg::ExpectedSections(image);
      for (size_t i = 0; i < sections.size(); ++i) {
        printf("%zu 0x%08X %zu ", i, sections[i].address, sections[i].data.size());
        for (uint8_t byte : sections[i].data) printf("%02X", byte);
        printf("\n");
      }
      return 0;
    }
  }
  fprintf(stderr, "vx-dspimg: no image for chip type %u\n", chipType);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: vx-dspimg build DESCRIPTION OUTPUT\n       vx-dspimg sections DESCRIPTION CHIP-TYPE\n";
  try {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") {
      fputs(kUsage, stdout);
      return 0;
    }
    if (command == "build" && argc == 4) return Build(argv[2], argv[3]);
    if (command == "sections" && argc == 4)
      return ListSections(argv[2], static_cast<uint32_t>(std::stoul(argv[3], nullptr, 0)));
    fputs(kUsage, stderr);
    return 2;
  } catch (const std::exception& error) {
    fprintf(stderr, "vx-dspimg: %s\n", error.what());
    return 1;
  }
}

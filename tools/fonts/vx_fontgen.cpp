// vx-fontgen: writes the SDK's OSD fonts from the GNU Unifont bitmaps of the Debian package
// "unifont":
//   asc16  256 glyphs of 8 x 16 pixels, 16 bytes each (one byte per row, top row first); byte b
//          is the glyph of the character U+00bb
//   hzk16  the GB2312 code table, 94 glyphs per row, 16 x 16 pixels, 32 bytes each (two bytes per
//          row, top row first); glyph (b1, b2) at ((b1 - 0xA1) x 94 + (b2 - 0xA1)) x 32
// Codes without a glyph are left blank.
//
//   vx-fontgen /usr/share/unifont/unifont.hex OUTPUT-DIRECTORY
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tool_cli.h"

namespace {

constexpr size_t kAsciiFontSize = 4096;
constexpr size_t kHanziFontSize = 267616;
constexpr size_t kHanziGlyphs = kHanziFontSize / 32;

// True when `text` is hexadecimal digits only.
bool IsHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

// Unifont glyph bitmaps by code point: 16 bytes (8 wide) or 32 bytes (16 wide). Lines that are
// not "CODE:HEX" with 32 or 64 digits are skipped.
std::map<uint32_t, std::vector<uint8_t>> ReadUnifont(std::ifstream& file) {
  std::map<uint32_t, std::vector<uint8_t>> glyphs;
  std::string line;
  while (std::getline(file, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon > 8) continue;
    const std::string code = line.substr(0, colon), hex = line.substr(colon + 1);
    if ((hex.size() != 32 && hex.size() != 64) || !IsHex(code) || !IsHex(hex)) continue;
    std::vector<uint8_t> bitmap;
    for (size_t i = 0; i < hex.size(); i += 2)
      bitmap.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    glyphs[static_cast<uint32_t>(std::stoul(code, nullptr, 16))] = bitmap;
  }
  return glyphs;
}

// The Unicode code point of a GB2312 character, or 0 when the code is not assigned.
uint32_t Gb2312ToUnicode(iconv_t converter, uint8_t high, uint8_t low) {
  char in[2] = {static_cast<char>(high), static_cast<char>(low)};
  uint32_t out = 0;
  char* inPointer = in;
  char* outPointer = reinterpret_cast<char*>(&out);
  size_t inLeft = 2, outLeft = sizeof out;
  iconv(converter, nullptr, nullptr, nullptr, nullptr);
  if (iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft) == static_cast<size_t>(-1) || outLeft != 0)
    return 0;
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  const std::string temporary = path + ".part";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  file.close();
  return file && std::rename(temporary.c_str(), path.c_str()) == 0;
}

const char kSynopsis[] = "usage: vx-fontgen UNIFONT.hex OUTPUT-DIRECTORY\n";
const char kUsage[] =
    "\n"
    "Writes the OSD fonts asc16 (256 glyphs of 8 x 16 pixels) and hzk16 (the GB2312 table,\n"
    "16 x 16 pixels) into OUTPUT-DIRECTORY, from the GNU Unifont bitmaps in UNIFONT.hex (lines\n"
    "\"CODE:HEX\"; Debian's package unifont has /usr/share/unifont/unifont.hex). Codes without a\n"
    "glyph stay blank.\n"
    "\n"
    "Options:\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 done; 1 the fonts could not be written in full; 2 a bad command line, an\n"
    "UNIFONT.hex that cannot be read or holds no glyph, or an OUTPUT-DIRECTORY that is none.\n";

int Refuse(const std::string& what) { return vxtool::Refuse("vx-fontgen", kSynopsis, what); }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h")))
    return vxtool::Help(kSynopsis, kUsage);
  // The tool takes no options: anything that looks like one is a mistake, not a file name.
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] == '-') return Refuse(std::string("unknown option ") + argv[i] + " (options: -h, --help)");
  if (argc != 3) return Refuse("it takes two arguments, UNIFONT.hex and OUTPUT-DIRECTORY");
  std::ifstream file(argv[1]);
  if (!file) return Refuse(std::string("cannot read ") + argv[1] + ": " + std::strerror(errno));
  const auto glyphs = ReadUnifont(file);
  if (glyphs.empty())
    return Refuse(std::string("no glyphs in ") + argv[1] +
                  ": it has no line CODE:HEX of 32 or 64 hex digits");
  struct stat output {};
  if (stat(argv[2], &output) != 0)
    return Refuse(std::string("OUTPUT-DIRECTORY ") + argv[2] + ": " + std::strerror(errno));
  if (!S_ISDIR(output.st_mode))
    return Refuse(std::string("OUTPUT-DIRECTORY ") + argv[2] + " is no directory");

  std::vector<uint8_t> ascii(kAsciiFontSize, 0);
  for (uint32_t code = 0; code < 256; ++code) {
    const auto glyph = glyphs.find(code);
    if (glyph != glyphs.end() && glyph->second.size() == 16)
      std::copy(glyph->second.begin(), glyph->second.end(), ascii.begin() + code * 16);
  }

  iconv_t converter = iconv_open("UTF-32LE", "GB2312");
  if (converter == reinterpret_cast<iconv_t>(-1)) {
    fprintf(stderr, "vx-fontgen: no GB2312 converter\n");
    return 1;
  }
  std::vector<uint8_t> hanzi(kHanziFontSize, 0);
  for (size_t k = 0; k < kHanziGlyphs; ++k) {
    const uint32_t code =
        Gb2312ToUnicode(converter, static_cast<uint8_t>(0xA1 + k / 94), static_cast<uint8_t>(0xA1 + k % 94));
    const auto glyph = code != 0 ? glyphs.find(code) : glyphs.end();
    if (glyph == glyphs.end()) continue;
    uint8_t* out = hanzi.data() + k * 32;
    for (int row = 0; row < 16; ++row) {
      if (glyph->second.size() == 32) {
        out[row * 2] = glyph->second[row * 2];
        out[row * 2 + 1] = glyph->second[row * 2 + 1];
      } else {
        out[row * 2] = glyph->second[row];  // a narrow glyph sits in the left half
      }
    }
  }
  iconv_close(converter);

  const std::string directory = argv[2];
  if (!WriteFile(directory + "/asc16", ascii) || !WriteFile(directory + "/hzk16", hanzi)) {
    fprintf(stderr, "vx-fontgen: cannot write the fonts into %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  return 0;
}

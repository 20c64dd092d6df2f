/*
 * Parses the text description line by line into a LibraryPlan and loads or generates the section
 * bytes on the way. An image line appends an image, and the section lines after it go to the last
 * one appended, so their order matters. The helpers take the line number so that their errors can
 * name it, and the first bad line ends the parse with an exception.
 */
#include "LibraryDescription.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace dspimg {
namespace {

// Base 0 lets the prefix choose the base, so a leading zero means octal: 010 is 8. Trailing
// characters and values above 32 bits are refused, and the library's own exceptions become the
// same message with the line number.
uint32_t ParseNumber(const std::string& word, int line) {
  try {
    size_t used = 0;
    const unsigned long value = std::stoul(word, &used, 0);
    if (used != word.size() || value > 0xFFFFFFFFul) throw std::invalid_argument(word);
    return static_cast<uint32_t>(value);
  } catch (const std::exception&) {
    throw std::runtime_error("line " + std::to_string(line) + ": not a number: " + word);
  }
}

// ParseNumber checks the digits too: the pair "1g" becomes "0x1g", which is not used up and so
// throws.
std::vector<uint8_t> ParseHex(const std::string& hex, int line) {
  if (hex.size() % 2 != 0) throw std::runtime_error("line " + std::to_string(line) + ": odd hex length");
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(ParseNumber("0x" + hex.substr(i, 2), line)));
  }
  return bytes;
}

std::vector<uint8_t> ReadFile(const std::string& path, int line) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("line " + std::to_string(line) + ": cannot read " + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

// The state advances once per byte, so a shorter pattern is a prefix of a longer one with the same
// seed. Changing any constant changes the bytes of existing descriptions.
std::vector<uint8_t> PatternBytes(uint32_t seed, size_t length) {
  std::vector<uint8_t> bytes(length);
  uint32_t state = seed * 2654435761u + 0x9E3779B9u;
  for (uint8_t& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return bytes;
}

LibraryPlan ParseDescription(const std::string& text, const std::string& baseDirectory) {
  LibraryPlan plan;
  std::istringstream lines(text);
  std::string raw;
  int line = 0;
  while (std::getline(lines, raw)) {
    ++line;
    const size_t comment = raw.find('#');
    if (comment != std::string::npos) raw.erase(comment);
    std::istringstream words(raw);
    std::vector<std::string> w{std::istream_iterator<std::string>(words),
                               std::istream_iterator<std::string>()};
    if (w.empty()) continue;
    const auto bad = [line](const std::string& why) {
      return std::runtime_error("line " + std::to_string(line) + ": " + why);
    };
    if (w[0] == "version" && w.size() == 2) {
      plan.version = ParseNumber(w[1], line);
    } else if (w[0] == "image" && w.size() >= 2) {
      ImagePlan image;
      if (w[1] == "record") {
        image.kind = ImageKind::kRecord;
      } else if (w[1] == "coff") {
        image.kind = ImageKind::kCoff;
      } else if (w[1] == "coff2") {
        image.kind = ImageKind::kCoff2;
      } else {
        throw bad("unknown image kind " + w[1]);
      }
      // A keyword stays in force until the next one, so "chips 2 3 5" adds three chip types. For
      // coff-version and entry the last number wins.
      std::string key;
      for (size_t i = 2; i < w.size(); ++i) {
        if (w[i] == "chips" || w[i] == "coff-version" || w[i] == "entry") {
          key = w[i];
        } else if (key == "chips") {
          image.chipTypes.push_back(ParseNumber(w[i], line));
        } else if (key == "coff-version") {
          image.coffVersion = static_cast<uint16_t>(ParseNumber(w[i], line));
        } else if (key == "entry") {
          image.entryPoint = ParseNumber(w[i], line);
        } else {
          throw bad("unexpected " + w[i]);
        }
      }
      plan.images.push_back(image);
    } else if (w[0] == "section" && w.size() >= 4) {
      if (plan.images.empty()) throw bad("section before any image");
      Section section;
      section.address = ParseNumber(w[1], line);
      // Index of the first word after the source. It is 4 for hex and file, and 5 for pattern,
      // which takes a seed and a length.
      size_t next = 4;
      if (w[2] == "pattern" && w.size() >= 5) {
        section.data = PatternBytes(ParseNumber(w[3], line), ParseNumber(w[4], line));
        next = 5;
      } else if (w[2] == "hex") {
        section.data = ParseHex(w[3], line);
      } else if (w[2] == "file") {
        section.data = ReadFile(w[3].front() == '/' ? w[3] : baseDirectory + "/" + w[3], line);
      } else {
        throw bad("unknown section source " + w[2]);
      }
      // What remains must be exactly "flags" and a number, or nothing. Without it the section
      // keeps its default of kText.
      if (next + 2 == w.size() && w[next] == "flags") {
        section.flags = ParseNumber(w[next + 1], line);
      } else if (next != w.size()) {
        throw bad("unexpected " + w[next]);
      }
      plan.images.back().sections.push_back(section);
    } else {
      throw bad("cannot read: " + raw);
    }
  }
  return plan;
}

}  // namespace dspimg

// vx-dspimg: builds a "DSPIMG.LIB" from a text description, and lists the sections a loader
// must send to a DSP of a chip type. The commands, the chip types and the exit status are in
// kUsage (--help).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>

#include "LibraryDescription.h"
#include "tool_cli.h"

namespace {

// Kept apart from kUsage because refusals pass on this short text without the full help.
const char kSynopsis[] =
    "usage: vx-dspimg build DESCRIPTION OUTPUT\n"
    "       vx-dspimg sections DESCRIPTION CHIP-TYPE\n";
const char kUsage[] =
    "\n"
    "Commands:\n"
    "  build DESCRIPTION OUTPUT        write the image library that DESCRIPTION describes to\n"
    "                                  OUTPUT (a DSPIMG.LIB)\n"
    "  sections DESCRIPTION CHIP-TYPE  list the sections a loader sends to a DSP of CHIP-TYPE:\n"
    "                                  one line each, \"INDEX ADDRESS LENGTH HEX-BYTES\"\n"
    "\n"
    "CHIP-TYPE is the number the driver reports for a DSP:\n"
    "  0 DM642 (GPIO 7 high)   1 DM642 (GPIO 7 low)   2 Hi3511   3 vs2801   4 DM648\n"
    "  5 vs2801 (strap 0x20 or 0x30)   6 Hi3520 single-channel   7 Hi3520 multi-channel\n"
    "\n"
    "DESCRIPTION is a text file: a \"version\" line, then \"image\" lines, each followed by the\n"
    "\"section\" lines of that image (see tools/dspimg/testlib.desc).\n"
    "\n"
    "Options:\n"
    "  -h, --help   this text\n"
    "\n"
    "Exit status: 0 done; 2 a bad command line, a bad or unreadable DESCRIPTION, a chip type it\n"
    "has no image for, or an OUTPUT that cannot be written (the system's reason is given).\n";
// One more than the highest chip type. The list in kUsage and the "0 to 7" in ChipType's message
// must change with it.
constexpr unsigned long kChipTypes = 8;

// Errors from the parser carry just a line number, so the path is put in front of them here.
dspimg::LibraryPlan ReadDescription(const std::string& path) {
  std::ifstream file(path);
  if (!file) throw std::runtime_error("cannot read " + path + ": " + std::strerror(errno));
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const size_t slash = path.rfind('/');
  try {
    // Files named in the description are looked up beside it: "lib/a.desc" gives "lib" and
    // "a.desc" gives ".". For "/a.desc" the result is empty, and the parser's added slash makes it
    // the root.
    return dspimg::ParseDescription(text, slash == std::string::npos ? "." : path.substr(0, slash));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

// The whole library is built in memory before any file is opened, so a bad description leaves an
// existing OUTPUT as it was.
int Build(const std::string& description, const std::string& output) {
  const dspimg::LibraryPlan plan = ReadDescription(description);
  std::vector<uint8_t> library;
  try {
    library = dspimg::BuildLibrary(dspimg::MakeDirectory(plan));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(description + ": " + error.what());
  }
  const std::string temporary = output + ".part";
  std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot make " + temporary + ": " + std::strerror(errno));
  file.write(reinterpret_cast<const char*>(library.data()), static_cast<std::streamsize>(library.size()));
  // Closing flushes the buffered bytes, so the check has to come after it to notice a write that
  // fails at the end.
  file.close();
  if (!file) throw std::runtime_error("cannot write " + temporary + ": " + std::strerror(errno));
  // The temporary file lies beside OUTPUT, so the rename stays within one directory and replaces
  // an old file in one step.
  if (std::rename(temporary.c_str(), output.c_str()) != 0)
    throw std::runtime_error("cannot make " + output + ": " + std::strerror(errno));
  return 0;
}

// strtoul would accept leading spaces or a sign, hence the test of the first character. "3x" fails
// because end stops at the x, and a number too large for strtoul comes back as its maximum, which
// the range test refuses.
uint32_t ChipType(const std::string& text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0])) || *end != '\0' ||
      value >= kChipTypes)
    throw std::runtime_error("chip type \"" + text + "\" is not one of the numbers 0 to 7 (see --help)");
  return static_cast<uint32_t>(value);
}

// The first image in the description that lists the chip type is the one shown; later ones for the
// same type are not reached.
int ListSections(const std::string& description, uint32_t chipType) {
  const dspimg::LibraryPlan plan = ReadDescription(description);
  std::set<uint32_t> served;
  for (const dspimg::ImagePlan& image : plan.images) {
    for (uint32_t chip : image.chipTypes) {
      served.insert(chip);
      if (chip != chipType) continue;
      const std::vector<dspimg::Section> sections = dspimg::ExpectedSections(image);
      for (size_t i = 0; i < sections.size(); ++i) {
        // A section at 0x10400000 with bytes 00 11 22 33 prints as "0 0x10400000 4 00112233" when
        // it comes first. An entry record has no bytes, so its line ends after length 0 and a
        // space.
        printf("%zu 0x%08X %zu ", i, sections[i].address, sections[i].data.size());
        for (uint8_t byte : sections[i].data) printf("%02X", byte);
        printf("\n");
      }
      return 0;
    }
  }
  std::string list;
  // Getting here means that no image matched, so the set holds the chip types of the whole
  // description, sorted and without repeats.
  for (uint32_t chip : served) list += " " + std::to_string(chip);
  throw std::runtime_error(description + " has no image for chip type " + std::to_string(chipType) +
                           " (its images serve chip types" + (list.empty() ? std::string(" none") : list) +
                           ")");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "--help" || command == "-h") return vxtool::Help(kSynopsis, kUsage);
  try {
    if (command == "build" && argc == 4) return Build(argv[2], argv[3]);
    // ChipType runs before ListSections is entered, so a bad number is reported before the
    // description is opened.
    if (command == "sections" && argc == 4) return ListSections(argv[2], ChipType(argv[3]));
    // A known command gets this far when its argument count is wrong, so these tests must stay
    // behind the two calls above and ahead of the unknown-command message.
    if (command == "build") throw std::runtime_error("build needs DESCRIPTION OUTPUT");
    if (command == "sections") throw std::runtime_error("sections needs DESCRIPTION CHIP-TYPE");
    if (command.empty()) throw std::runtime_error("no command (commands: build, sections)");
    if (command[0] == '-') throw std::runtime_error("unknown option " + command + " (options: -h, --help)");
    throw std::runtime_error("unknown command " + command + " (commands: build, sections)");
  } catch (const std::exception& error) {
    // Every failure comes from what the tool was given.
    return vxtool::Refuse("vx-dspimg", kSynopsis, error.what());
  }
}

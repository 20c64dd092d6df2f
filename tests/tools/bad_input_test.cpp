// Each tool's answer to a mistake in what it is given: a message on standard error that names
// what is wrong and what is allowed, and status 2. Its --help names every option and command, and
// a run that succeeds prints nothing of the libraries it uses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tool_run.h"

namespace {

using tools::PathOf;
using tools::RunTool;
using tools::ToolRun;

// A scratch directory for the suite: inputs made here, and the working directory of some runs.
class Scratch {
 public:
  // mkdtemp fills in the six X's of path_ in place, so the array is first the template and then
  // the result. If it fails, the path becomes the empty string, which the destructor and the first
  // test's ASSERT read as "no directory".
  Scratch() {
    if (mkdtemp(path_) == nullptr) path_[0] = '\0';
  }
  // The one Scratch is a function static, so this runs when the process exits normally, after all
  // tests. An empty path means that nothing was made and nothing is removed.
  ~Scratch() {
    if (path_[0]) std::system((std::string("rm -rf '") + path_ + "'").c_str());
  }
  // Only builds a path and creates nothing. Path("out") gives the directory followed by "/out",
  // and with no name it gives the directory itself.
  std::string Path(const std::string& name = "") const { return name.empty() ? path_ : path_ + ("/" + name); }
  std::string Write(const std::string& name, const std::string& text) const {
    // The stream is a temporary, closed at the end of this statement. The text is therefore in the
    // file before the path is returned and a tool opens it.
    std::ofstream(Path(name)) << text;
    return Path(name);
  }

 private:
  // Must be a writable array that ends in six X's, as mkdtemp demands. The template takes 26
  // characters and a terminating null, so it fits in 40.
  char path_[40] = "/tmp/vx-tools-input-XXXXXX";
};

// The directory is made on the first call and shared by all tests of this process, so a file that
// one run leaves there can be read by the next.
const Scratch& Dir() {
  static const Scratch scratch;
  return scratch;
}

// A valid Unifont line (the letter A), and a description whose one image serves chip type 2.
const std::string kGlyph = "0041:0000000018242442427E424242420000\n";
// The row that asks this description for chip type 0 expects the message to list "2" as the types
// served, so a change of the chips list here must be made there too.
const std::string kHi3511Only = "version 1\nimage record chips 2\nsection 0xE0100000 pattern 1 16\n";

// One row of the table. The message is searched for as a part of standard error, so it may stop
// before the tool's line ends: the row for chip type "8" leaves out the "(see --help)" that the
// "dm642" row includes.
struct BadInput {
  const char* tool;
  // RunTool puts this into a shell command unquoted. It splits at spaces, an empty string gives no
  // arguments at all, and a path used here must hold no space or shell character.
  std::string args;
  std::string message;  // on standard error, with "TOOL: " before it
  // Set for ketracheck -l, whose message names the working directory as the place where it looks
  // for DSPIMG.LIB. Since the other rows run in /, the files they name are given by absolute path.
  bool inScratch;       // run in the scratch directory (else in /)
};

// A function, since the rows contain the scratch directory's path, which is known only once
// mkdtemp has run. Each call writes the input files again.
std::vector<BadInput> Cases() {
  const std::string desc = VX_TEST_DSPIMG_DESCRIPTION;
  // one.hex is valid, so that its rows get past the font to the output argument; it also serves as
  // a path that exists but is no directory. empty.hex can be read but has no CODE:HEX line, which
  // separates "no glyphs" from "cannot read".
  const std::string hex = Dir().Write("one.hex", kGlyph), empty = Dir().Write("empty.hex", "no glyph here\n");
  const std::string hi3511 = Dir().Write("hi3511.desc", kHi3511Only);
  const std::string badDesc = Dir().Write("bad.desc", "version 1\nimage pickled chips 0\n");
  // Only a path, not created here. Rows pass it so that an output is given and the mistake lies in
  // another argument.
  const std::string out = Dir().Path("out");
  // A message may name an option otherwise than it was typed: --seconds 0 is reported as -t 0. In
  // the counter row, -c 65535 -n 2 runs from 65535 to 65535 + 2 - 1 = 65536, one past the limit.
  // Rows for absent paths expect the system's English text for that error.
  return {
      // The USB I/O emulator refuses before it sets up any module.
      {"vx-usbdio-emu", "--module EMU0001:99:2 -- true",
       "bad module \"EMU0001:99:2\": INPUTS \"99\" is not a number from 0 to 64", false},
      {"vx-usbdio-emu", "--module EMU0001:8:-1 -- true",
       "bad module \"EMU0001:8:-1\": OUTPUTS \"-1\" is not a number from 0 to 64", false},
      {"vx-usbdio-emu", "--module :2:2 -- true", "bad module \":2:2\": SERIAL is empty", false},
      {"vx-usbdio-emu", "--module A:1:1:1 -- true", "bad module \"A:1:1:1\": more than SERIAL:INPUTS:OUTPUTS",
       false},
      {"vx-usbdio-emu", "--module A --module A -- true", "module A given twice", false},
      {"vx-usbdio-emu", "--module", "--module needs SERIAL[:INPUTS[:OUTPUTS]]", false},
      {"vx-usbdio-emu", "--module A", "no command to run after --", false},
      {"vx-usbdio-emu", "true", "\"true\" before --: the command to run follows --", false},
      {"vx-usbdio-emu", "--fifo /no/such/dir/f -- true",
       "--fifo /no/such/dir/f: cannot make it: No such file or directory", false},

      {"vx-pelmon-demo", "-t abc", "-t abc: SECONDS must be a whole number above 0", false},
      {"vx-pelmon-demo", "--seconds 0", "-t 0: SECONDS must be a whole number above 0", false},
      {"vx-pelmon-demo", "-d", "-d needs a value", false},
      {"vx-pelmon-demo", "-d /no/such/dir", "cannot enter /no/such/dir: No such file or directory", false},
      {"vx-pelmon-demo", "now", "unexpected argument \"now\": the tool takes only options", false},

      {"vx-dspimg", "sections " + desc + " dm642",
       "chip type \"dm642\" is not one of the numbers 0 to 7 (see --help)", false},
      {"vx-dspimg", "sections " + desc + " 8", "chip type \"8\" is not one of the numbers 0 to 7", false},
      {"vx-dspimg", "sections " + hi3511 + " 0",
       hi3511 + " has no image for chip type 0 (its images serve chip types 2)", false},
      {"vx-dspimg", "sections /no/such.desc 0", "cannot read /no/such.desc: No such file or directory",
       false},
      {"vx-dspimg", "sections " + badDesc + " 0", badDesc + ": line 2: unknown image kind pickled", false},
      {"vx-dspimg", "build " + desc, "build needs DESCRIPTION OUTPUT", false},
      {"vx-dspimg", "build " + desc + " /no/such/dir/DSPIMG.LIB",
       "cannot make /no/such/dir/DSPIMG.LIB.part: No such file or directory", false},
      {"vx-dspimg", "bake", "unknown command bake (commands: build, sections)", false},

      {"vx-fontgen", "/no/such.hex " + out, "cannot read /no/such.hex: No such file or directory", false},
      {"vx-fontgen", empty + " " + Dir().Path(),
       "no glyphs in " + empty + ": it has no line CODE:HEX of 32 or 64 hex digits", false},
      {"vx-fontgen", hex + " /no/such/dir", "OUTPUT-DIRECTORY /no/such/dir: No such file or directory",
       false},
      {"vx-fontgen", hex + " " + hex, "OUTPUT-DIRECTORY " + hex + " is no directory", false},
      {"vx-fontgen", hex, "it takes two arguments, UNIFONT.hex and OUTPUT-DIRECTORY", false},

      {"vx-recgen", "--layout bogus -o " + out,
       "--layout bogus: not a layout (startcode, vxav, ave0, packet, standard)", false},
      {"vx-recgen", "--repeat 0 -o " + out, "--repeat 0: not a whole number from 1", false},
      {"vx-recgen", "--channels x -o " + out, "--channels x: not a whole number from 1", false},
      {"vx-recgen", "--garbage-middle 5 -o " + out, "--garbage-middle 5: not BYTES@FRAME, two whole numbers",
       false},
      {"vx-recgen", "--channels 2 -o " + out, "several channels need a 24-byte-head layout (vxav or ave0)",
       false},
      {"vx-recgen", "--layout", "--layout needs a value", false},
      {"vx-recgen", "", "no -o FILE to write", false},
      {"vx-recgen", "-i /no/such.clip -o " + out,
       "-i /no/such.clip: cannot open /no/such.clip: No such file or directory", false},
      {"vx-recgen", "-o /no/such/dir/r.rec", "cannot write /no/such/dir/r.rec: No such file or directory",
       false},

      {"vx-clipgen", "-s abc -o " + out, "-s abc: not WIDTHxHEIGHT, for example 352x288", false},
      {"vx-clipgen", "-s 100x50 -o " + out,
       "picture size 100x50: width and height must be even and at least 160x96", false},
      {"vx-clipgen", "-r 61 -o " + out, "frame rate 61: must be 1 to 60", false},
      {"vx-clipgen", "-n x -o " + out, "-n x: not a whole number", false},
      {"vx-clipgen", "-c 65535 -n 2 -o " + out, "counters 65535 to 65536: must stay within 0 to 65535",
       false},
      {"vx-clipgen", "-n", "-n needs a value", false},
      {"vx-clipgen", "-o /no/such/dir/c.clip", "cannot create /no/such/dir/c.clip: No such file or directory",
       false},

      {"ketracheck", "-t abc", "-t abc: MS must be a whole number of milliseconds, 1 to 3600000", false},
      {"ketracheck", "32", "node \"32\" is not a number from 0 to 31", false},
      {"ketracheck", "-l", "-l reads DSPIMG.LIB from " + Dir().Path() + ": No such file or directory", true},
  };
}

TEST(ToolBadInput, EachMistakeIsNamedWithWhatIsAllowedAndEndsWithStatus2) {
  // Stops before Cases() writes anything: with an empty directory, Path("one.hex") would be
  // "/one.hex", in the root directory.
  ASSERT_FALSE(Dir().Path().empty());
  for (const BadInput& c : Cases()) {
    const char* path = PathOf(c.tool);
    if (path == nullptr) continue;  // not built here
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    // Standard input is /dev/null, so a tool that reads it meets its end at once instead of
    // waiting. A run that is killed by a signal has status -1 and so fails the check for 2.
    const ToolRun run = RunTool(path, c.args, c.inScratch ? Dir().Path() : "/");
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(std::string(c.tool) + ": " + c.message), std::string::npos) << run.err;
    // Without its first letter, the word matches both "usage: " and "Usage: ".
    EXPECT_NE(run.err.find("sage: " + std::string(c.tool)), std::string::npos) << "the synopsis\n" << run.err;
    // The synopsis, too, belongs on standard error when the arguments are wrong, so that
    // redirected output gets none of it.
    EXPECT_EQ(run.out, "");
  }
}

// What each tool's --help must name: its options and commands.
const std::map<std::string, std::vector<std::string>> kDocumented = {
    {"vx-usbdio-emu",
     {"--module SERIAL[:INPUTS[:OUTPUTS]]", "0 to 64 inputs", "--fifo PATH", "-h, --help",
      "input SERIAL INDEX 1|0", "unplug SERIAL", "plug SERIAL", "hold SERIAL 1|0", "error SERIAL CODE",
      "-128 to 127", "flood SERIAL 1|0", "ready", "output SERIAL INDEX 1|0", "exit STATUS", "SIGTERM",
      "Exit status"}},
    {"vx-pelmon-demo",
     {"-d, --dir DIR", "-t, --seconds SECONDS", "-h, --help", "command 1", "command 2", "Exit status"}},
    {"vx-dspimg",
     {"build DESCRIPTION OUTPUT", "sections DESCRIPTION CHIP-TYPE", "0 DM642", "1 DM642", "2 Hi3511",
      "3 vs2801", "4 DM648", "5 vs2801", "6 Hi3520", "7 Hi3520", "-h, --help", "Exit status"}},
    {"vx-fontgen", {"UNIFONT.hex", "OUTPUT-DIRECTORY", "asc16", "hzk16", "-h, --help", "Exit status"}},
    {"vx-recgen",
     {"-o FILE",
      "-i CLIP",
      "--layout LAYOUT",
      "startcode",
      "vxav",
      "ave0",
      "packet",
      "standard",
      "--no-head",
      "--audio",
      "--channels N",
      "--repeat N",
      "--garbage-middle BYTES@FRAME",
      "--garbage-tail BYTES",
      "--truncate",
      "--bad-checksum FRAME",
      "--oversize FRAME",
      "--leading-p FRAMES",
      "-h, --help",
      "Exit status"}},
    {"vx-clipgen",
     {"-o FILE", "-s WIDTHxHEIGHT", "-r FPS", "-n FRAMES", "-g KEYINT", "-c FIRST_COUNTER", "-h, --help",
      "Exit status"}},
    {"ketracheck", {"NODE", "-c ", "-l ", "-t MS", "-h, --help", "Exit status"}},
};

// The words are looked for as plain substrings, in any order. The test knows only what kDocumented
// lists, so a new option or command has to be added there to be checked. The space in ketracheck's
// "-c " and "-l " keeps a longer word with the same start from matching.
TEST(ToolBadInput, HelpNamesEveryOptionAndCommand) {
  for (const auto& [name, words] : kDocumented) {
    const char* path = PathOf(name);
    if (path == nullptr) continue;
    SCOPED_TRACE(name);
    const ToolRun run = RunTool(path, "--help", "/");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // EXPECT rather than ASSERT, so that one run reports every word the help lacks.
    for (const std::string& word : words)
      EXPECT_NE(run.out.find(word), std::string::npos) << word << "\n" << run.out;
  }
}

TEST(ToolBadInput, GeneratorsThatSucceedPrintNothing) {
  // The order matters: the first run makes quiet.clip, which the third reads. The third also asks
  // for two channels, which need a layout such as vxav, as the table of mistakes shows.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, std::string>>{
           {"vx-clipgen", "-n 30 -o " + Dir().Path("quiet.clip")},
           {"vx-recgen", "-o " + Dir().Path("quiet.rec")},
           {"vx-recgen",
            "-i " + Dir().Path("quiet.clip") + " --layout vxav --channels 2 -o " + Dir().Path("two.rec")},
       }) {
    SCOPED_TRACE(tool + " " + args);
    const ToolRun run = RunTool(PathOf(tool), args, "/");
    EXPECT_EQ(run.status, 0) << run.err;
    // libx264 logs to standard error by default, so an empty stream shows that its messages are
    // held back.
    EXPECT_EQ(run.err, "") << "nothing of libx264";
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace

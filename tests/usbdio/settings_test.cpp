// The settings file and its slots, and module listing with slot assignment.
#include "sim_fixture.h"

#include "usbdio/ini_file.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <dirent.h>
#include <unistd.h>

#include <set>

#include <fstream>
#include <sstream>

namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, const std::string& text) {
  // mkdir makes the last folder of the path only, and its result is ignored because the folder
  // already exists on later calls. Without it the stream could not create the file on a fresh
  // system.
  mkdir(path.substr(0, path.rfind('/')).c_str(), 0755);
  std::ofstream(path) << text;
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Names starting with a dot are not counted, which leaves out "." and "..". A folder that cannot
// be opened counts as 0.
size_t entries(const std::string& dir) {
  size_t n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Each test gets a new fixture, so it starts with an empty folder of its own and with the settings
// path pointing into it.
class UsbdioSettings : public testing::Test {
 protected:
  TempSettings settings;
};

TEST_F(UsbdioSettings, MissingFileGivesDefaultsAndCreatesNothing) {
  for (int slot : {-1, 0, 9}) {
    UsbDioDevice::Config config;
    // The stale name shows that getConfig resets the whole Config instead of filling in only what
    // it finds.
    config.name = "stale";
    EXPECT_EQ(UsbDioDevice::getConfig(slot, config), ERROR_NONE);
    EXPECT_EQ(config.name, "");
    for (int limit : config.limits) EXPECT_EQ(limit, UsbDioDevice::noIoLimit);
  }
  // The starting values differ from the expected ones, so the checks pass only if the call writes
  // all four. This overload gives 1 for relays where the other two numbers give -1.
  int inputs = 0, outputs = 0, relays = 0;
  std::string name = "x";
  EXPECT_EQ(UsbDioDevice::getConfig(4, inputs, outputs, relays, name), ERROR_NONE);
  EXPECT_EQ(inputs, -1);
  EXPECT_EQ(outputs, -1);
  EXPECT_EQ(relays, 1);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(exists(settings.dir() + "/usbdio")) << "reading creates no directory";
}

TEST_F(UsbdioSettings, IntegersAreReadFromTheStartOfTheText) {
  struct {
    // Digits after the sign are taken up to the first other character, so "12abc" gives 12. Text
    // without leading digits and a number too large for an int both fall back to -1, while "-3"
    // stays -3.
    const char* text;
    int value;
  } const cases[] = {{"12", 12}, {"12abc", 12}, {"abc", -1}, {"", -1}, {"-3", -3}, {"99999999999", -1}};
  for (const auto& c : cases) {
    // The file is rewritten for each case, so no value of the previous case remains.
    writeFile(settings.path(), std::string("[device0]\ninputs=") + c.text + "\n");
    UsbDioDevice::Config config;
    UsbDioDevice::getConfig(0, config);
    EXPECT_EQ(config.limits[UsbDioDevice::IO_INPUT], c.value) << '"' << c.text << '"';
  }
}

TEST_F(UsbdioSettings, SetConfigWritesOneSectionOnAFreshSystem) {
  UsbDioDevice::Config config;
  UsbDioDevice::initConfig(config);
  config.name = "Gate";
  config.limits[UsbDioDevice::IO_OUTPUT] = 2;
  ASSERT_EQ(UsbDioDevice::setConfig(3, config), ERROR_NONE);
  // The whole text is compared, so this fixes the order of the keys as well. Limits left at their
  // default are written as -1, and slots 0 to 2 get no section.
  EXPECT_EQ(readFile(settings.path()),
            "[device3]\nname=Gate\ninputs=-1\noutputs=2\nbuttons=-1\npsalarms=-1\nraidleds=-1\nwatchdog=-1\n"
            "poe_enable=-1\npoe_reset=-1\npoe_status=-1\npoe_voltage=-1\npoe_current=-1\n"
            "poe_temperature=-1\npoe_maxpower=-1\n");
  EXPECT_EQ(entries(settings.dir() + "/usbdio"), 1u) << "no temporary file left behind";

  UsbDioDevice::Config back;
  UsbDioDevice::getConfig(3, back);
  EXPECT_EQ(back.name, "Gate");
  EXPECT_EQ(back.limits[UsbDioDevice::IO_OUTPUT], 2);
}

// One change of a slot puts one new file in place, however many values it holds.
TEST_F(UsbdioSettings, SetConfigReplacesTheFileOnce) {
  const std::string dir = settings.dir() + "/usbdio";
  // This also creates the folder, which must exist before a watch can be put on it.
  writeFile(settings.path(), "[device0]\nserial=KEEP\n");
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event.
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The folder is watched, not the file: a rename puts a different file under the name, and a
  // watch on the old file would not follow it.
  ASSERT_GE(inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
  ASSERT_EQ(UsbDioDevice::setConfig(3, 2, 4, 1, "Gate"), ERROR_NONE);
  int replaced = 0;
  alignas(inotify_event) char events[8192];
  for (ssize_t n; (n = read(watch, events, sizeof events)) > 0;) {
    // One read can return several events of different lengths: a header followed by len bytes of
    // name. Each step therefore advances by both.
    for (char* at = events; at < events + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      // The name is read only when len is not zero, since an event may carry none.
      replaced += (event->mask & IN_MOVED_TO) && event->len && std::string(event->name) == "usbdio.ini";
      at += sizeof(inotify_event) + event->len;
    }
  }
  close(watch);
  EXPECT_EQ(replaced, 1);
  // The section of slot 0 was not part of the change and must survive the replacement.
  EXPECT_EQ(IniFile(settings.path()).get("device0", "serial", ""), "KEEP");
  EXPECT_EQ(IniFile(settings.path()).get<int>("device3", "outputs", 0), 4);
}

TEST_F(UsbdioSettings, MalformedFileIsLeftUntouched) {
  // Two faults in one file: a key given twice and a section header without its closing bracket.
  const std::string broken = "[device0]\nserial=A\nserial=B\n[device1\n";
  writeFile(settings.path(), broken);
  IniFile ini(settings.path());
  EXPECT_FALSE(ini.open(settings.path()));
  // Nothing of a malformed file is used, not even the serial that stands before the first fault.
  EXPECT_EQ(ini.get("device0", "serial", "none"), "none");
  EXPECT_FALSE(ini.put("device0", "name", "x"));
  EXPECT_EQ(UsbDioDevice::setConfig(0, 1, 1, 1, "n"), ERROR_CONFIG_FILE);
  EXPECT_EQ(readFile(settings.path()), broken);
}

TEST_F(UsbdioSettings, UnwritableLocationFailsTheWrite) {
  // Two folder levels are missing here, whereas the usual path lacks only one on a fresh system.
  UsbDioDevice::setConfFilePath(settings.dir() + "/two/levels/usbdio.ini");
  EXPECT_EQ(UsbDioDevice::setConfig(0, 1, 1, 1, "n"), ERROR_CONFIG_FILE);
}

TEST_F(UsbdioSettings, SlotLookupBySerial) {
  // The sections are out of order on purpose: the lookup must go by slot number, not by position
  // in the file. Slot 0 has a type but no serial, so it still counts as a slot without one.
  writeFile(settings.path(), "[device1]\nserial=X\n[device0]\ntype=A\n[device4]\nserial=X\n");
  const IniFile ini(settings.path());
  EXPECT_EQ(UsbDioDevice::getDevIndex(ini, "X"), 1) << "the lowest slot";
  EXPECT_EQ(UsbDioDevice::getDevIndex(ini, "-1"), 0) << "the first slot without a serial";
  EXPECT_EQ(UsbDioDevice::getDevIndex(ini, "Y"), -1);
  const IniFile empty(settings.dir() + "/absent.ini");
  EXPECT_EQ(UsbDioDevice::getDevIndex(empty, "-1"), 0) << "every slot of an empty file lacks a serial";
}

TEST_F(UsbdioSettings, TypeNamesAndSections) {
  // The order must match the IO type constants, since the type is used as the index. A new type
  // before IO_LAST needs its name here too, or the loop reads past the array.
  const char* names[] = {"inputs",      "outputs",         "buttons",     "psalarms",   "raidleds",
                         "watchdog",    "poe_enable",      "poe_reset",   "poe_status", "poe_voltage",
                         "poe_current", "poe_temperature", "poe_maxpower"};
  for (int type = 0; type < UsbDioDevice::IO_LAST; ++type)
    EXPECT_EQ(UsbDioDevice::ioTypeName(type), names[type]);
  EXPECT_EQ(UsbDioDevice::ioTypeName(UsbDioDevice::IO_LAST), "Unknown IO Type");
  EXPECT_EQ(UsbDioDevice::ioTypeName(-1), "Unknown IO Type");
  EXPECT_EQ(UsbDioDevice::deviceSection(7), "device7");
  EXPECT_EQ(UsbDioDevice::deviceSection(-1), "device-1");
}

TEST_F(UsbdioSettings, RemoveDeletesTheFile) {
  IniFile ini(settings.path());
  // The folder does not exist yet either, so put has to create both it and the file.
  ASSERT_TRUE(ini.put("device0", "serial", "Z"));
  EXPECT_TRUE(ini.remove());
  EXPECT_FALSE(exists(settings.path()));
  // The object must forget its values along with the file, or it would still return "Z".
  EXPECT_EQ(ini.get("device0", "serial", "gone"), "gone");
  EXPECT_FALSE(ini.remove());
}

// Listing

class UsbdioListing : public SimTest {
 protected:
  std::vector<std::string> list() {
    // The entry already in the vector shows that listDevices replaces the content instead of
    // appending to it.
    std::vector<std::string> out{"stale entry"};
    UsbDioDevice::listDevices(out);
    return out;
  }
  std::string slotSerial(int slot) {
    // A new IniFile is opened for each call, so this sees what is on disk now. A slot without a
    // serial gives an empty string.
    return IniFile(settings.path()).get(UsbDioDevice::deviceSection(slot), "serial", "");
  }
  std::shared_ptr<SimModule> module(const std::string& serial, const std::string& port,
                                    const char* type = "A") {
    SimModuleConfig config;
    config.serial = serial;
    config.devId = type;
    return attach(config, port);
  }
};

TEST_F(UsbdioListing, SlotsFollowSerialNumbersAcrossPorts) {
  auto first = module("S1", "1-1");
  auto second = module("S2", "1-2");
  EXPECT_EQ(list(), (std::vector<std::string>{"S1", "S2"}));
  EXPECT_EQ(slotSerial(0), "S1");
  EXPECT_EQ(slotSerial(1), "S2");
  EXPECT_EQ(IniFile(settings.path()).get("device0", "type", ""), "A");

  transport.detach(first);
  transport.detach(second);
  // The ports are swapped: by port S2 would now come first, but the slots kept in the file decide.
  module("S1", "1-2");
  module("S2", "1-1");
  EXPECT_EQ(list(), (std::vector<std::string>{"S1", "S2"}));
}

TEST_F(UsbdioListing, ReplacementOfTheSameTypeInheritsTheSlot) {
  auto old = module("OLD", "1-1");
  module("STAYS", "1-2");
  // This first listing gives slot 0 to OLD and slot 1 to STAYS, which the rest of the test builds
  // on.
  list();
  IniFile(settings.path()).put("device0", "name", "Door");
  transport.detach(old);
  // NEW sits on the last port yet takes slot 0, because that slot's module is gone and had the
  // same type. The name "Door" stays with the slot.
  module("NEW", "1-3");
  EXPECT_EQ(list(), (std::vector<std::string>{"NEW", "STAYS"}));
  EXPECT_EQ(slotSerial(0), "NEW");
  UsbDioDevice device;
  ASSERT_EQ(device.open("NEW"), ERROR_NONE);
  EXPECT_EQ(device.Id(), "Door");
  EXPECT_EQ(device.deviceIndex(), 0);
}

TEST_F(UsbdioListing, OtherTypesTakeTheNextFreeSlot) {
  // Both slots belong to absent modules of type A, so a module of type B may take neither and gets
  // slot 2.
  writeFile(settings.path(), "[device0]\nserial=GONE0\ntype=A\n[device1]\nserial=GONE1\ntype=A\n");
  module("B1", "1-1", "B");
  EXPECT_EQ(list(), std::vector<std::string>{"B1"});
  EXPECT_EQ(slotSerial(2), "B1");
}

TEST_F(UsbdioListing, BusyModuleIsListedWithAnEmptyType) {
  writeFile(settings.path(), "[device0]\nserial=GONE\ntype=A\n");
  auto busy = module("BUSY", "1-1");
  busy->heldElsewhere(true);
  EXPECT_EQ(list(), std::vector<std::string>{"BUSY"});
  EXPECT_EQ(slotSerial(1), "BUSY") << "slot 0 has a type; the busy module has none";
  // The default "unset" tells a type stored as empty from a key that is not there.
  EXPECT_EQ(IniFile(settings.path()).get("device1", "type", "unset"), "");
}

TEST_F(UsbdioListing, ModulesWithoutASlotComeFirst) {
  // Eleven modules compete for ten slots. Slots are given in numeric port order, so M0 to M9 get 0
  // to 9 and M10 on port 1-11 gets none. Sorted as text, 1-10 would come before 1-2 and M9 would
  // get slot 1.
  for (int n = 0; n < 11; ++n) module("M" + std::to_string(n), "1-" + std::to_string(n + 1));
  const auto serials = list();
  ASSERT_EQ(serials.size(), 11u);
  EXPECT_EQ(serials[0], "M10");
  for (int n = 0; n < 10; ++n) {
    EXPECT_EQ(serials[static_cast<size_t>(n) + 1], "M" + std::to_string(n));
    EXPECT_EQ(slotSerial(n), "M" + std::to_string(n));
  }
}

TEST_F(UsbdioListing, ModulesThatFailIdentificationAreLeftOut) {
  module("GOOD", "1-1");
  module("BADNV", "1-2")->badRecordCrc(true);
  EXPECT_EQ(list(), std::vector<std::string>{"GOOD"});
}

TEST_F(UsbdioListing, UnwritableSettingsStillList) {
  UsbDioDevice::setConfFilePath(settings.dir() + "/two/levels/usbdio.ini");
  module("S1", "1-2");
  module("S2", "1-1");
  // No slot could be stored, so the order is that of the ports.
  EXPECT_EQ(list(), (std::vector<std::string>{"S2", "S1"}));
}

// Two processes list their modules at the same moment, against one settings file. Each sees
// modules of a type of its own, so neither may inherit the other's slots: each gets slots of its
// own, and neither write loses the other's.
TEST_F(UsbdioListing, TwoProcessesListingAtOnceKeepEachOthersSlots) {
  // The pipe serves as a starting signal: nothing is written to it, and a read returns 0 once
  // every write end is closed.
  int start[2];
  ASSERT_EQ(pipe(start), 0);
  pid_t children[2];
  for (int k = 0; k < 2; ++k) {
    children[k] = fork();
    ASSERT_GE(children[k], 0);
    if (children[k] == 0) {
      // A child that kept its own copy of the write end would never see the end of the pipe.
      close(start[1]);
      // The modules are attached after the fork, so they exist only in this child's copy of the
      // transport, and before the wait, so that the listings start close together.
      for (int n = 0; n < 4; ++n)
        module("P" + std::to_string(k) + "-" + std::to_string(n), "1-" + std::to_string(n + 1),
               k == 0 ? "A" : "B");
      char go;
      const bool started = read(start[0], &go, 1) == 0;  // the parent closed its end
      std::vector<std::string> listed;
      UsbDioDevice::listDevices(listed);
      // _exit skips the destructors; a normal return would run that of TempSettings and delete the
      // folder that the other process and the parent still use.
      _exit(started && listed.size() == 4 ? 0 : 1);
    }
  }
  close(start[0]);
  close(start[1]);  // both children go
  for (pid_t child : children) {
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Which process gets which slots depends on timing, so only the presence of all eight serials is
  // checked, not their places.
  std::set<std::string> inFile;
  for (int slot = 0; slot < UsbDioDevice::maxNumDevices; ++slot) inFile.insert(slotSerial(slot));
  for (int k = 0; k < 2; ++k) {
    for (int n = 0; n < 4; ++n) {
      const std::string serial = "P" + std::to_string(k) + "-" + std::to_string(n);
      EXPECT_TRUE(inFile.count(serial)) << serial << " lost its slot";
    }
  }
}

}  // namespace

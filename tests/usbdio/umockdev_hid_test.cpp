// The HID transport against libusb for real, with the modules emulated by umockdev: listing,
// exclusive open, the report queue, time-outs, writes, port names, unplugging, the kernel driver,
// and a device object driving a module end to end.
#include "callback_recorder.h"
#include "umockdev_bed.h"

#include "usbdio/hid.h"
#include "usbdio/ssp_message_channel.h"
#include "usbdio/usbdio_device.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern const char* g_self;  // this executable, for the second-process opener

namespace {

using clock_type = std::chrono::steady_clock;

std::shared_ptr<SimModule> makeModule(const std::string& serial) {
  SimModuleConfig config;
  config.serial = serial;
  return std::make_shared<SimModule>(config);
}

// Waits for a condition that another thread makes true; the limit only tells "never" apart.
bool eventually(const std::function<bool()>& condition, int limit_ms = 10000) {
  const auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
  while (!condition()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

long elapsedMs(clock_type::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - since).count());
}

// A numbered unsolicited message, to tell reports apart.
UsbDioMessage numbered(uint8_t n) {
  UsbDioMessage msg;
  SspMessageChannel::messageInit(msg);
  msg.type = USBDIO_MSG_ERROR;
  msg.len = n;
  SspMessageChannel::finalizeMessage(msg);
  return msg;
}

// One testbed per test; libusb's context follows the testbed it was started in, so it ends
// with the test.
class UsbdioHid : public testing::Test {
 protected:
  void TearDown() override { hid_exit(); }

  std::shared_ptr<SimModule> add(const std::string& serial, int bus, const std::string& port, int address) {
    auto module = makeModule(serial);
    bed.add(module, bus, port, address);
    return module;
  }

  UmockdevBed bed;
};

TEST_F(UsbdioHid, EnumeratesTheInterfaceWithItsStrings) {
  add("AB123", 1, "2", 5);
  hid_device_info* devs = hid_enumerate(0x04D8, 0xF713);
  ASSERT_NE(devs, nullptr);
  EXPECT_STREQ(devs->path, "0001:0005:00");
  EXPECT_STREQ(devs->usb_path, "1-2");
  EXPECT_STREQ(devs->serial_number, L"AB123");
  EXPECT_STREQ(devs->product_string, L"Movra USB DIO");
  EXPECT_STREQ(devs->manufacturer_string, L"Movra");
  EXPECT_EQ(devs->release_number, 0x0100);
  EXPECT_EQ(devs->interface_number, 0);
  EXPECT_EQ(devs->next, nullptr);
  hid_free_enumeration(devs);
  EXPECT_EQ(hid_enumerate(0x04D8, 0xF2F1), nullptr);
}

TEST_F(UsbdioHid, WithoutTheSysfsDeviceDirectoryPortNamesAreNull) {
  add("NOSYS", 1, "2", 5);
  hid_free_enumeration(hid_enumerate(0x04D8, 0xF713));  // libusb now knows the device
  bed.removeSysfsDeviceDirectory();
  hid_device_info* devs = hid_enumerate(0x04D8, 0xF713);
  ASSERT_NE(devs, nullptr);
  EXPECT_EQ(devs->usb_path, nullptr);
  EXPECT_STREQ(devs->serial_number, L"NOSYS");
  hid_free_enumeration(devs);
}

TEST_F(UsbdioHid, ListingGivesEachSerialOnceInNumericPortOrder) {
  // Bus 1 and bus 10 both have a device 2: a port name starting "1" must not match bus 10.
  add("ON-10-1", 10, "1", 2);
  add("ON-1-10", 1, "10", 3);
  add("ON-1-2", 1, "2", 2);
  hid_device_info* devs = hid_enumerate(0x04D8, 0xF713);
  for (hid_device_info* d = devs; d; d = d->next) {
    const std::wstring serial = d->serial_number;
    const std::string port = d->usb_path ? d->usb_path : "";
    if (serial == L"ON-10-1")
      EXPECT_EQ(port, "10-1");
    else if (serial == L"ON-1-2")
      EXPECT_EQ(port, "1-2");
    else
      EXPECT_EQ(port, "1-10");
  }
  hid_free_enumeration(devs);

  std::vector<std::string> serials;
  EXPECT_EQ(SspMessageChannel::listDevices(USBDIO_ID_LIST, serials), ERROR_NONE);
  EXPECT_EQ(serials, (std::vector<std::string>{"ON-1-2", "ON-1-10", "ON-10-1"}));
}

TEST_F(UsbdioHid, OpenIsExclusive) {
  add("EXCL", 1, "1", 4);
  int err = 99;
  EXPECT_EQ(hid_open(0x04D8, 0xF713, L"OTHER", &err), nullptr);
  EXPECT_EQ(err, HID_OPEN_FAILED);

  hid_device* first = hid_open(0x04D8, 0xF713, L"EXCL", &err);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(err, HID_OPEN_OK);
  EXPECT_EQ(hid_open(0x04D8, 0xF713, L"EXCL", &err), nullptr);
  EXPECT_EQ(err, HID_OPEN_BUSY) << "second opener in this process";
  EXPECT_EQ(hid_open_path("0001:0004:00", &err), nullptr);
  EXPECT_EQ(err, HID_OPEN_BUSY);

  // A second process.
  const pid_t child = fork();
  if (child == 0) {
    execl(g_self, g_self, "--probe-open", "EXCL", static_cast<char*>(nullptr));
    _exit(100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2) << "the other process finds the module busy";

  hid_close(first);
  hid_device* again = hid_open(0x04D8, 0xF713, L"EXCL", &err);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(err, HID_OPEN_OK);
  hid_close(again);
}

TEST_F(UsbdioHid, QueueKeepsTheNewest32Reports) {
  auto module = add("QUEUE", 1, "1", 4);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"QUEUE", nullptr);
  ASSERT_NE(dev, nullptr);
  for (uint8_t n = 1; n <= 40; ++n) module->sendRaw(numbered(n));
  ASSERT_TRUE(eventually([&] { return bed.settled(module); }));

  std::vector<int> got;
  unsigned char buf[64];
  while (hid_read_timeout(dev, buf, sizeof(buf), 0) == 64) got.push_back(buf[3]);
  ASSERT_EQ(got.size(), HID_MAX_QUEUED_REPORTS);
  EXPECT_EQ(got.front(), 9);
  EXPECT_EQ(got.back(), 40);
  hid_close(dev);
}

TEST_F(UsbdioHid, ReadTimeouts) {
  auto module = add("TIME", 1, "1", 4);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"TIME", nullptr);
  ASSERT_NE(dev, nullptr);
  unsigned char buf[64];

  // An empty queue: no wait gives nothing, a wait gives nothing once its time is up.
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), 0), 0);
  auto start = clock_type::now();
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), 100), 0);
  EXPECT_GE(elapsedMs(start), 100);

  // A report that arrives during the wait ends it long before its time is up.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    module->sendRaw(numbered(7));
  });
  start = clock_type::now();
  EXPECT_EQ(hid_read_timeout(dev, buf, 10, 60000), 10) << "no more than asked for";
  EXPECT_LT(elapsedMs(start), 30000);
  later.join();
  hid_close(dev);
}

// With nothing to read or write, the read thread sleeps in the kernel until the module has
// something: each reap that finds no URB is a turn of libusb's event loop for nothing.
TEST_F(UsbdioHid, AnIdleDeviceSleepsUntilAReportComes) {
  auto module = add("IDLE", 1, "1", 4);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"IDLE", nullptr);
  ASSERT_NE(dev, nullptr);
  ASSERT_TRUE(eventually([&] { return bed.settled(module); }));
  const size_t before = bed.emptyReaps(module);
  unsigned char buf[64];
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), 300), 0);
  // At most the turns after a read transfer's time-out, which may fall in the window.
  EXPECT_LE(bed.emptyReaps(module) - before, 2u) << "wake-ups for nothing in 300 ms";
  module->sendRaw(numbered(3));
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), 10000), 64) << "a report still wakes it";
  EXPECT_EQ(buf[3], 3);
  hid_close(dev);
}

TEST_F(UsbdioHid, WriteDropsReportNumberZero) {
  auto module = add("WRITE", 1, "1", 4);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"WRITE", nullptr);
  ASSERT_NE(dev, nullptr);
  unsigned char report[65] = {0};
  UsbDioMessage msg;
  SspMessageChannel::messageInit(msg);
  msg.type = USBDIO_MSG_CONTROL;
  msg.payload.control.systime = 0x01020304;
  SspMessageChannel::finalizeMessage(msg);
  memcpy(report + 1, &msg, sizeof(msg));
  EXPECT_EQ(hid_write(dev, report, sizeof(report)), 65);
  ASSERT_TRUE(eventually([&] { return module->requests(USBDIO_MSG_CONTROL) == 1; }));
  EXPECT_EQ(module->lastRequest(USBDIO_MSG_CONTROL).payload.control.systime, 0x01020304u);
  unsigned char in[64];
  EXPECT_EQ(hid_read_timeout(dev, in, sizeof(in), 1000), 64);
  EXPECT_EQ(in[1], USBDIO_MSG_CONTROL);

  wchar_t product[8];
  EXPECT_EQ(hid_get_product_string(dev, product, 8), 0);
  EXPECT_STREQ(product, L"Movra U") << "cut to the capacity and terminated";
  hid_close(dev);
}

TEST_F(UsbdioHid, UnplugEndsABlockingRead) {
  auto module = add("PLUG", 1, "1", 4);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"PLUG", nullptr);
  ASSERT_NE(dev, nullptr);
  module->sendRaw(numbered(1));
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bed.unplug(module);
  });
  unsigned char buf[64];
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), -1), 64) << "what was queued comes first";
  const auto start = clock_type::now();
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), -1), -1);
  EXPECT_LT(elapsedMs(start), 3000);
  unplug.join();
  EXPECT_EQ(hid_write(dev, buf, sizeof(buf)), -1);
  hid_close(dev);
}

TEST_F(UsbdioHid, CloseAfterAFailedFirstTransferDoesNotHang) {
  auto module = add("NOIN", 1, "1", 4);
  bed.refuseInputTransfers(module, true);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"NOIN", nullptr);
  ASSERT_NE(dev, nullptr);
  unsigned char buf[64];
  EXPECT_EQ(hid_read_timeout(dev, buf, sizeof(buf), -1), -1);
  const auto start = clock_type::now();
  hid_close(dev);
  EXPECT_LT(elapsedMs(start), 500);
}

TEST_F(UsbdioHid, KernelDriverIsReattachedOnClose) {
  auto module = add("DRV", 1, "1", 4);
  bed.kernelDriver(module, true);
  hid_device* dev = hid_open(0x04D8, 0xF713, L"DRV", nullptr);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(bed.detaches(module), 1);
  EXPECT_EQ(bed.reattaches(module), 0);
  hid_close(dev);
  EXPECT_EQ(bed.reattaches(module), 1);
}

// The whole stack over libusb: open by serial number, drive an output, get an input change.
TEST_F(UsbdioHid, DeviceDrivesAnOutputAndReportsAnInput) {
  auto module = add("E2E-1", 1, "4", 7);
  UsbDioDevice device;
  ASSERT_EQ(device.open("E2E-1"), ERROR_NONE);
  EXPECT_EQ(device.Id(), "Movra USB DIO") << "the USB product string";
  EXPECT_EQ(device.numInputs(), 4);
  EXPECT_EQ(device.numOutputs(), 4);
  CallbackRecorder rec(device);
  ASSERT_EQ(device.run(), ERROR_NONE);
  ASSERT_TRUE(eventually([&] { return rec.triggers().size() == 4; }));

  const size_t out = module->pointOf(UsbDioDevice::IO_OUTPUT, 1);
  EXPECT_EQ(device.setOutput(1, true), ERROR_NONE);
  EXPECT_TRUE(eventually([&] { return module->level(out) == 0; }));

  rec.clear();
  module->setLevel(module->pointOf(UsbDioDevice::IO_INPUT, 2), 0);
  ASSERT_TRUE(eventually([&] { return !rec.triggers().empty(); }));
  EXPECT_EQ(rec.triggers().front(), std::make_pair(2u, true));
  EXPECT_EQ(device.inputState(2), 1);

  UsbDioDevice other;
  EXPECT_EQ(other.open("E2E-1"), ERROR_RESOURCE_BUSY);
  device.close();
  EXPECT_EQ(rec.errors(), std::vector<int>{ERROR_NOT_RUNNING});
}

// An input change reaches the trigger callback when the module reports it, not at the worker's
// next refresh of the whole image (900 ms later at most).
TEST_F(UsbdioHid, InputChangesReachTheCallbackAsTheyAreReported) {
  auto module = add("E2E-3", 1, "3", 6);
  UsbDioDevice device;
  ASSERT_EQ(device.open("E2E-3"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_EQ(device.run(), ERROR_NONE);
  ASSERT_TRUE(eventually([&] { return rec.triggers().size() == 4; }));
  const size_t input = module->pointOf(UsbDioDevice::IO_INPUT, 1);
  std::vector<double> latencies;  // ms
  for (int change = 0; change < 9; ++change) {
    const bool active = change % 2 == 0;
    rec.clear();
    const auto start = clock_type::now();
    module->setLevel(input, active ? 0 : 1);
    while (rec.triggers().empty()) {
      ASSERT_LT(elapsedMs(start), 10000) << "change " << change << " never reached the callback";
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
    EXPECT_EQ(rec.triggers().front(), std::make_pair(1u, active));
  }
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies[latencies.size() / 2];
  printf("input change to callback: min %.1f ms, median %.1f ms, max %.1f ms\n", latencies.front(), median,
         latencies.back());
  EXPECT_LT(median, 450) << "the median waits for the refresh";
  device.close();
}

TEST_F(UsbdioHid, UnplugOfARunningDeviceIsReported) {
  auto module = add("E2E-2", 1, "5", 8);
  UsbDioDevice device;
  ASSERT_EQ(device.open("E2E-2"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_EQ(device.run(), ERROR_NONE);
  bed.unplug(module);
  ASSERT_TRUE(eventually([&] { return rec.errors().size() == 2; }));
  EXPECT_EQ(rec.errors(), (std::vector<int>{ERROR_COMMUNICATION_TIMEOUT, ERROR_NOT_RUNNING}));
  EXPECT_EQ(device.status(), ERROR_NOT_RUNNING);
  device.close();
}

// Two modules run; one is unplugged and is closed either after it has reported its loss or at
// once. The other goes on as before: its input changes arrive, its outputs reach it and it
// reports nothing.
TEST_F(UsbdioHid, UnplugOfOneModuleLeavesTheOtherRunning) {
  const struct {
    const char* name;
    bool closeAtOnce;
  } cases[] = {{"closed after its report", false}, {"closed at once", true}};
  int address = 11;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lostSerial = std::string("AAA1-") + (c.closeAtOnce ? "N" : "R");
    const std::string keptSerial = std::string("BBB2-") + (c.closeAtOnce ? "N" : "R");
    auto lost = add(lostSerial, 1, std::to_string(address), address);
    auto kept = add(keptSerial, 1, std::to_string(address + 1), address + 1);
    address += 2;
    hid_exit();  // libusb lists the bus anew and finds both

    UsbDioDevice lostDevice, keptDevice;
    ASSERT_EQ(lostDevice.open(lostSerial), ERROR_NONE);
    ASSERT_EQ(keptDevice.open(keptSerial), ERROR_NONE);
    CallbackRecorder lostRec(lostDevice), keptRec(keptDevice);
    ASSERT_EQ(lostDevice.run(), ERROR_NONE);
    ASSERT_EQ(keptDevice.run(), ERROR_NONE);
    ASSERT_TRUE(eventually([&] { return keptRec.triggers().size() == 4; }));

    // The kept module, driven as before: each input change is reported once, each output set
    // reaches it, and nothing goes wrong.
    const size_t input = kept->pointOf(UsbDioDevice::IO_INPUT, 1);
    const size_t output = kept->pointOf(UsbDioDevice::IO_OUTPUT, 2);
    const auto keepsRunning = [&](const char* when) {
      SCOPED_TRACE(when);
      for (const bool active : {true, false}) {
        keptRec.clear();
        kept->setLevel(input, active ? 0 : 1);
        ASSERT_TRUE(eventually([&] { return !keptRec.triggers().empty(); }))
            << "input change lost; errors reported: " << keptRec.errors().size();
        EXPECT_EQ(keptRec.triggers(), (std::vector<std::pair<unsigned, bool>>{{1u, active}}));
        EXPECT_EQ(keptDevice.setOutput(2, active), ERROR_NONE);
        ASSERT_TRUE(eventually([&] { return kept->level(output) == (active ? 0 : 1); }))
            << "output never reached the module";
        EXPECT_EQ(keptRec.errors(), std::vector<int>{});
        EXPECT_EQ(keptDevice.status(), ERROR_NONE);
      }
    };

    bed.unplug(lost);
    if (c.closeAtOnce) {
      lostDevice.close();
      keepsRunning("after the other was unplugged and closed");
    } else {
      ASSERT_TRUE(eventually([&] { return lostRec.errors().size() == 2; }));
      EXPECT_EQ(lostRec.errors(), (std::vector<int>{ERROR_COMMUNICATION_TIMEOUT, ERROR_NOT_RUNNING}));
      EXPECT_EQ(lostDevice.status(), ERROR_NOT_RUNNING);
      keepsRunning("after the other was unplugged");
      lostDevice.close();
      keepsRunning("after the other was closed");
    }
    if (HasFatalFailure()) return;
    keptDevice.close();
    EXPECT_EQ(keptRec.errors(), std::vector<int>{ERROR_NOT_RUNNING});
  }
}

// A module that stops taking the host's reports, and one unplugged with a report in flight:
// libusb never gets the second transfer back. close ends either way; the limit here is far
// beyond the transfer time-out and only tells a hang from an end.
TEST_F(UsbdioHid, CloseEndsWithATransferInFlight) {
  // Both modules are there before libusb first lists the bus.
  const struct {
    const char* serial;
    bool unplugged;
    std::shared_ptr<SimModule> module;
  } cases[] = {
      {"FLIGHT-A", false, add("FLIGHT-A", 1, "6", 9)},
      {"FLIGHT-U", true, add("FLIGHT-U", 1, "7", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    UsbDioDevice device;
    ASSERT_EQ(device.open(c.serial), ERROR_NONE);
    ASSERT_EQ(device.run(), ERROR_NONE);
    bed.holdOutputTransfers(c.module);
    EXPECT_EQ(device.setOutput(0, true), ERROR_NONE);  // the worker writes it on its next pass
    ASSERT_TRUE(eventually([&] { return bed.outputHeld(c.module); }));
    if (c.unplugged) bed.unplug(c.module);
    std::promise<void> closed;
    std::future<void> done = closed.get_future();
    std::thread closer([&] {
      device.close();
      closed.set_value();
    });
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      fprintf(stderr, "close of %s did not end\n", c.serial);
      std::_Exit(1);  // the worker is stuck: nothing can be cleaned up
    }
    closer.join();
    EXPECT_EQ(device.status(), ERROR_NOT_OPEN);
  }
}

// The emulator with a child that never looks for its module: nothing is asked of it, so it
// sleeps instead of waking on a timer.
TEST(UsbdioEmulator, SleepsWhileNothingIsAsked) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t emulator = fork();
  if (emulator == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    unsetenv("LD_PRELOAD");  // this suite's testbed is not the emulator's
    unsetenv("UMOCKDEV_DIR");
    execl(VX_USBDIO_EMU, VX_USBDIO_EMU, "--module", "IDLE:1:1", "--", "sleep", "60",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  std::string seen;
  char line[128];
  const std::string started = "output IDLE 0 0\n";  // its first look at the outputs is done
  while (seen.find(started) == std::string::npos && fgets(line, sizeof(line), lines)) seen += line;
  ASSERT_NE(seen.find(started), std::string::npos) << seen;

  // The main thread's own sleeps that ended before they were due count too.
  const auto switches = [emulator] {
    const std::string pid = std::to_string(emulator);
    std::ifstream status("/proc/" + pid + "/task/" + pid + "/status");
    std::string key;
    long voluntary = -1;
    while (status >> key) {
      if (key == "voluntary_ctxt_switches:") status >> voluntary;
    }
    return voluntary;
  };
  const long before = switches();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(switches() - before, 3) << "wake-ups of the emulator in 300 ms";

  kill(emulator, SIGTERM);  // passed on to the child
  int status = 0;
  ASSERT_EQ(waitpid(emulator, &status, 0), emulator);
  while (fgets(line, sizeof(line), lines)) seen += line;
  fclose(lines);
  ::close(in[1]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGTERM) << status;
  EXPECT_NE(seen.find("exit 143\n"), std::string::npos) << seen;
}

// The emulator running a program as its child, driven through its standard input; its lines and
// the program's, as they come.
class EmulatorRun {
 public:
  explicit EmulatorRun(std::vector<std::string> args) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), VX_USBDIO_EMU);
    m_pid = fork();
    if (m_pid == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      unsetenv("LD_PRELOAD");  // this suite's testbed is not the emulator's
      unsetenv("UMOCKDEV_DIR");
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(VX_USBDIO_EMU, argv.data());
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    m_commands = in[1];
    m_reader = std::thread([this, fd = out[0]] {
      FILE* lines = fdopen(fd, "r");
      char line[256];
      while (fgets(line, sizeof(line), lines)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(line, strcspn(line, "\n"));
        ++m_counts[m_lines.back()];
      }
      fclose(lines);
    });
  }
  // A case that failed half-way still ends the program: the emulator passes SIGTERM on.
  ~EmulatorRun() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      if (!eventually([this] { return waitpid(m_pid, nullptr, WNOHANG) == m_pid; })) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
      }
    }
    if (m_commands >= 0) ::close(m_commands);
    if (m_reader.joinable()) m_reader.join();
  }

  void command(const std::string& line) const {
    const std::string text = line + "\n";
    if (write(m_commands, text.data(), text.size()) != static_cast<ssize_t>(text.size())) perror("command");
  }
  // How often each line came.
  std::map<std::string, size_t> counts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
  }
  // The last line that starts with prefix, from line number from on; empty when none.
  std::string last(const std::string& prefix, size_t from = 0) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (size_t n = m_lines.size(); n > from; --n)
      if (m_lines[n - 1].compare(0, prefix.size(), prefix) == 0) return m_lines[n - 1];
    return "";
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
  }
  // Ends the child by SIGTERM (the emulator passes it on); the emulator's exit status.
  int stop() {
    kill(m_pid, SIGTERM);
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_pid = -1;
    ::close(m_commands);
    m_commands = -1;
    m_reader.join();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t m_pid = -1;
  int m_commands = -1;
  std::thread m_reader;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
  std::map<std::string, size_t> m_counts;  // of m_lines
};

// A program keeps two modules in use while one of them is unplugged and plugged in again 30
// times: each time it finds the module again and reports each of its inputs once, its outputs
// follow its inputs again, no input change and no loss is reported twice or left out, the other
// module goes on all the while (also while the first is away), and every call the program
// makes on a module it found succeeds.
TEST(UsbdioEmulator, ProgramFindsAModuleAgainAfterEachUnplug) {
  EmulatorRun emu(
      {"--module", "AAA1:2:2", "--module", "BBB2:2:2", "--", VX_USBDIO_REPLUG_PROGRAM, "AAA1", "BBB2"});
  std::map<std::string, size_t> expected;  // lines of the program, and how often each came
  const auto expect = [&](const std::string& line) { ++expected[line]; };
  const auto arrived = [&] {
    const std::map<std::string, size_t> got = emu.counts();
    for (const auto& [line, times] : expected) {
      const auto seen = got.find(line);
      if (seen == got.end() || seen->second < times) return false;
    }
    return true;
  };
  const auto missing = [&] {
    const std::map<std::string, size_t> got = emu.counts();
    std::string text;
    for (const auto& [line, times] : expected) {
      const auto seen = got.find(line);
      if (seen == got.end() || seen->second < times) text += "\n  " + line;
    }
    return text;
  };
  const auto found = [&](const std::string& serial, int input0) {
    expect("open " + serial + " 0");
    expect("run " + serial + " 0");
    for (int index = 0; index < 2; ++index) {  // each input once, at the worker's start
      const std::string state = std::to_string(index == 0 ? input0 : 0);
      expect("trigger " + serial + " " + std::to_string(index) + " " + state);
      expect("set " + serial + " " + std::to_string(index) + " " + state + " 0");
    }
  };
  found("AAA1", 0);
  found("BBB2", 0);
  ASSERT_TRUE(eventually(arrived)) << "missing:" << missing();

  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const int state = cycle % 2 == 0 ? 1 : 0;
    for (const char* serial : {"AAA1", "BBB2"}) {
      emu.command(std::string("input ") + serial + " 0 " + std::to_string(state));
      expect(std::string("trigger ") + serial + " 0 " + std::to_string(state));
      expect(std::string("set ") + serial + " 0 " + std::to_string(state) + " 0");
    }
    ASSERT_TRUE(eventually(arrived)) << "missing:" << missing();
    const std::string echoed = "output AAA1 0 " + std::to_string(state);
    ASSERT_TRUE(eventually([&] { return emu.last("output AAA1 0 ") == echoed; })) << echoed;

    emu.command("unplug AAA1");
    expect("error AAA1 -103");
    expect("error AAA1 -100");
    ASSERT_TRUE(eventually(arrived)) << "missing:" << missing();
    // While it is away the other module's input changes arrive and its outputs reach it.
    emu.command("input BBB2 1 " + std::to_string(state));
    expect("trigger BBB2 1 " + std::to_string(state));
    expect("set BBB2 1 " + std::to_string(state) + " 0");
    ASSERT_TRUE(eventually(arrived)) << "missing:" << missing();
    const std::string kept = "output BBB2 1 " + std::to_string(state);
    ASSERT_TRUE(eventually([&] { return emu.last("output BBB2 1 ") == kept; })) << kept;

    const size_t plugged = emu.size();
    emu.command("plug AAA1");
    found("AAA1", state);
    ASSERT_TRUE(eventually(arrived)) << "missing:" << missing();
    // The module comes back with its outputs at rest; the program's echo sets output 0 again.
    ASSERT_TRUE(eventually([&] {
      return emu.last("output AAA1 0 ") == echoed &&
             (state == 0 || !emu.last("output AAA1 0 ", plugged).empty());
    })) << echoed;
    ASSERT_TRUE(
        eventually([&] { return emu.last("output BBB2 0 ") == "output BBB2 0 " + std::to_string(state); }));
  }

  EXPECT_EQ(emu.stop(), 0);
  expect("error AAA1 -100");  // the program's own close at its end
  expect("error BBB2 -100");
  std::map<std::string, size_t> got;
  for (const auto& [line, times] : emu.counts()) {
    const bool program = line.rfind("open ", 0) == 0 || line.rfind("run ", 0) == 0 ||
                         line.rfind("trigger ", 0) == 0 || line.rfind("set ", 0) == 0 ||
                         line.rfind("error ", 0) == 0;
    if (program) got[line] = times;
  }
  EXPECT_EQ(got, expected) << "each line of the program as often as it was due, and no other";
  EXPECT_EQ(emu.last("exit "), "exit 0");
}

}  // namespace

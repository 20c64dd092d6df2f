// The I/O point model: layout from type codes, packing and unpacking across overlapping chunks,
// inversion, flashing, edge-sense outputs and the watchdog rule.
#include "usbdio/io_point_container.h"
#include "usbdio/usbdio_errors.h"
#include "usbdio/usbdio_types.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using T = UsbDioTypes;

IoPointContainer layout(const std::vector<uint8_t>& codes, UsbDioOptions opts = USBDIO_OPT_IOEX) {
  IoPointContainer io;
  io.options(opts);
  io.config(codes.data(), codes.size());
  return io;
}

// The bit index of a point, read back through a pack of a single point set to a marker.
int bitOf(IoPointContainer& io, int type, size_t index) {
  std::vector<uint8_t> before(io.packSize() + 2, 0), after(io.packSize() + 2, 0);
  io.pack(before.data(), 0, before.size(), IoPointContainer::PACK_ALL);
  const int old = io.state(type, index);
  io.state(type, index, !old);
  io.pack(after.data(), 0, after.size(), IoPointContainer::PACK_ALL);
  io.state(type, index, old);
  for (size_t byte = 0; byte < before.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      if (((before[byte] ^ after[byte]) >> bit) & 1) return static_cast<int>(byte * 8 + bit);
    }
  }
  return -1;
}

TEST(UsbdioIoPoint, LayoutOfTheReferenceCodes) {
  IoPointContainer io = layout({0, 0, 0, 1, 1, 8, 1});
  EXPECT_EQ(io.size(T::IO_INPUT), 3u);
  EXPECT_EQ(io.size(T::IO_OUTPUT), 3u);
  EXPECT_EQ(io.size(T::IO_POE_STATUS), 1u);
  EXPECT_EQ(io.packSize(), 4u);
  EXPECT_EQ(bitOf(io, T::IO_OUTPUT, 0), 3);
  EXPECT_EQ(bitOf(io, T::IO_OUTPUT, 1), 4);
  EXPECT_EQ(bitOf(io, T::IO_OUTPUT, 2), 24);

  // Inputs at bits 0 to 2 and the status value in bytes 1 and 2, as unpacked from an image.
  const uint8_t image[4] = {0x05, 0x34, 0x12, 0x00};
  io.unpack(image, 0, 4, IoPointContainer::PACK_INPUTS);
  EXPECT_EQ(io.state(T::IO_INPUT, 0), 0);  // line high = inactive
  EXPECT_EQ(io.state(T::IO_INPUT, 1), 1);
  EXPECT_EQ(io.state(T::IO_INPUT, 2), 0);
  EXPECT_EQ(io.state(T::IO_POE_STATUS, 0), 0x1234);
}

TEST(UsbdioIoPoint, CodesWithAndWithoutExtendedIo) {
  struct {
    const char* name;
    UsbDioOptions opts;
    size_t watchdogs;
    int output_bit;
    size_t pack_size;
  } const cases[] = {
      {"legacy: 0x85 is the watchdog", USBDIO_OPT_NONE, 1, 24, 4},
      {"extended: 0x85 makes no point but takes its bit", USBDIO_OPT_IOEX, 0, 2, 1},
  };
  for (const auto& c : cases) {
    IoPointContainer io = layout({0, 0x85, 1}, c.opts);
    EXPECT_EQ(io.size(T::IO_WATCHDOG), c.watchdogs) << c.name;
    EXPECT_EQ(bitOf(io, T::IO_OUTPUT, 0), c.output_bit) << c.name;
    EXPECT_EQ(io.packSize(), c.pack_size) << c.name;
  }
}

TEST(UsbdioIoPoint, ValueAfterFiveBitsStartsAtBitEight) {
  IoPointContainer io = layout({0, 0, 0, 0, 0, 12});
  EXPECT_EQ(io.packSize(), 3u);
  io.state(T::IO_POE_MAXPOWER, 0, 0xBEEF);
  uint8_t image[3] = {};
  io.pack(image, 0, 3, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(image[1], 0xEF);
  EXPECT_EQ(image[2], 0xBE);
}

TEST(UsbdioIoPoint, ValuesOnlyInChunksThatHoldThemWhole) {
  // 440 input bits, then a value output in image bytes 55 and 56.
  std::vector<uint8_t> codes(440, T::IO_INPUT);
  codes.push_back(T::IO_POE_MAXPOWER);
  codes.push_back(T::IO_POE_VOLTAGE);  // an input value in bytes 57 and 58
  IoPointContainer io = layout(codes);
  ASSERT_EQ(io.packSize(), 59u);
  io.state(T::IO_POE_MAXPOWER, 0, 0x1357);

  uint8_t first[56] = {}, second[56] = {};
  io.pack(first, 0, 56, IoPointContainer::PACK_OUTPUTS);
  io.pack(second, 54, 56, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(first[55], 0) << "the chunk at 0 holds only the value's first byte";
  EXPECT_EQ(second[1], 0x57);
  EXPECT_EQ(second[2], 0x13);

  uint8_t image[56] = {};
  image[55] = 0x11;  // chunk 0 would see only the low byte of the voltage: ignored
  io.unpack(image, 2, 56, IoPointContainer::PACK_INPUTS);
  EXPECT_EQ(io.state(T::IO_POE_VOLTAGE, 0), 0);
  uint8_t tail[56] = {};
  tail[3] = 0x22;
  tail[4] = 0x01;
  io.unpack(tail, 54, 56, IoPointContainer::PACK_INPUTS);
  EXPECT_EQ(io.state(T::IO_POE_VOLTAGE, 0), 0x0122);
}

TEST(UsbdioIoPoint, WatchdogWritesAlwaysChangeThePoint) {
  IoPointContainer io = layout({T::IO_WATCHDOG});
  ASSERT_EQ(io.state(T::IO_WATCHDOG, 0, 30), ERROR_NONE);
  EXPECT_EQ(io.state(T::IO_WATCHDOG, 0), 30);
  io.needsUpdate(false);
  io.state(T::IO_WATCHDOG, 0, 30);
  EXPECT_EQ(io.state(T::IO_WATCHDOG, 0), 0xFFFF);
  EXPECT_TRUE(io.needsUpdate());
  io.state(T::IO_WATCHDOG, 0, 30);
  EXPECT_EQ(io.state(T::IO_WATCHDOG, 0), 30);
}

TEST(UsbdioIoPoint, InversionMovesTheLineOfOutputsAndTheStateOfInputs) {
  IoPointContainer io = layout({T::IO_INPUT, T::IO_OUTPUT});
  uint8_t image[1] = {};
  io.pack(image, 0, 1, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(image[0] & 0x02, 0x02) << "an inactive output drives its line high";

  ASSERT_EQ(io.configure(T::IO_OUTPUT, 0, false, 0, 0), ERROR_NONE);
  EXPECT_EQ(io.state(T::IO_OUTPUT, 0), 0);
  EXPECT_TRUE(io.needsUpdate());
  image[0] = 0;
  io.pack(image, 0, 1, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(image[0] & 0x02, 0x00);

  EXPECT_EQ(io.state(T::IO_INPUT, 0), 0);
  io.configure(T::IO_INPUT, 0, false, 0, 0);
  EXPECT_EQ(io.state(T::IO_INPUT, 0), 1);
  EXPECT_EQ(io.inverted(T::IO_INPUT, 0), 0);
  EXPECT_EQ(io.changed(T::IO_INPUT, 0), 1);
}

TEST(UsbdioIoPoint, ValuePointsRefuseInversionAndFlashing) {
  IoPoint point(T::IO_POE_MAXPOWER);
  EXPECT_FALSE(point.config(true, 0, 0));
  EXPECT_FALSE(point.inverted());
  EXPECT_FALSE(point.config(false, 100, 100));
  EXPECT_EQ(point.onTime(), 0);
}

TEST(UsbdioIoPoint, ChangesOfNoEventInputsAreNotReported) {
  IoPointContainer io = layout({T::IO_POE_VOLTAGE, T::IO_INPUT});
  const uint8_t image[3] = {0x10, 0x27, 0x00};
  io.unpack(image, 0, 3, IoPointContainer::PACK_INPUTS);
  EXPECT_EQ(io.state(T::IO_POE_VOLTAGE, 0), 10000);
  EXPECT_EQ(io.changed(T::IO_POE_VOLTAGE, 0), 0);
  EXPECT_EQ(io.changed(T::IO_INPUT, 0), 1) << "the input's line went low";
  EXPECT_EQ(io.changed(T::IO_INPUT, 0), 0) << "read and cleared";
}

TEST(UsbdioIoPoint, RefreshPeriodFollowsTheFastestFlashingOutput) {
  struct {
    int on, off, period;
  } const cases[] = {{500, 250, 250}, {20, 30, 50}, {1000, 2000, 900}};
  for (const auto& c : cases) {
    IoPointContainer io = layout({T::IO_OUTPUT, T::IO_OUTPUT});
    EXPECT_EQ(io.minUpdateTime(), 900);
    io.configure(T::IO_OUTPUT, 1, true, c.on, c.off);
    EXPECT_EQ(io.minUpdateTime(), c.period) << c.on << "/" << c.off;
  }
}

TEST(UsbdioIoPoint, FlashingSendsOnThenOffTimes) {
  using clock = std::chrono::steady_clock;
  const auto made = clock::now();
  IoPointContainer io = layout({T::IO_OUTPUT});
  io.configure(T::IO_OUTPUT, 0, true, 500, 250);
  io.state(T::IO_OUTPUT, 0, 1);

  // Each look at the line is bounded by the instants before and after it, so that a phase change
  // lies between the last look that saw the old level and the first that saw the new one. The
  // bounds are as tight as the looks come: a loaded machine that holds the thread widens them,
  // and does not fail the case.
  struct Look {
    int level;
    clock::time_point before, after;
  };
  std::vector<Look> looks;
  while (clock::now() - made < std::chrono::milliseconds(1150)) {
    uint8_t image[1] = {};
    const auto before = clock::now();
    io.pack(image, 0, 1, IoPointContainer::PACK_OUTPUTS);
    looks.push_back({image[0] & 1, before, clock::now()});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  struct Change {
    int level;
    clock::time_point earliest, latest;
  };
  // The first phase starts at the first look, or with the point itself.
  std::vector<Change> changes{{looks[0].level, made, looks[0].after}};
  for (size_t i = 1; i < looks.size(); ++i)
    if (looks[i].level != looks[i - 1].level) changes.push_back({looks[i].level, looks[i - 1].before, looks[i].after});
  ASSERT_GE(changes.size(), 3u);
  EXPECT_EQ(changes[0].level, 1);
  EXPECT_EQ(changes[1].level, 0);
  const auto ms = [](clock::duration d) {
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  for (size_t phase : {0, 1}) {
    const Change &from = changes[phase], &to = changes[phase + 1];
    const int length = phase == 0 ? 500 : 250;
    // Clock reads a millisecond apart either way.
    EXPECT_LE(ms(to.earliest - from.latest), length + 1) << "phase " << phase;
    EXPECT_GE(ms(to.latest - from.earliest), length - 1) << "phase " << phase;
  }

  // Logically off: the plain line level again, and no more flashing.
  io.state(T::IO_OUTPUT, 0, 0);
  uint8_t image[1] = {};
  io.pack(image, 0, 1, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(image[0] & 1, 1);
}

TEST(UsbdioIoPoint, EdgeSenseOutputSendsOnePulse) {
  IoPointContainer io = layout({T::IO_POE_RESET});
  io.state(T::IO_POE_RESET, 0, 1);
  uint8_t first[1] = {}, second[1] = {};
  io.pack(first, 0, 1, IoPointContainer::PACK_OUTPUTS);
  io.pack(second, 0, 1, IoPointContainer::PACK_OUTPUTS);
  EXPECT_EQ(first[0] & 1, 0) << "the pulse: line low";
  EXPECT_EQ(second[0] & 1, 1) << "then high again";
  EXPECT_EQ(io.state(T::IO_POE_RESET, 0), 0);
}

TEST(UsbdioIoPoint, AccessErrors) {
  IoPointContainer io = layout({T::IO_INPUT, T::IO_OUTPUT});
  EXPECT_EQ(io.state(T::IO_OUTPUT, 1), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(io.state(T::IO_OUTPUT, 1, 1), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(io.state(T::IO_INPUT, 0, 1), ERROR_INVALID_VALUE);
  EXPECT_EQ(io.state(T::IO_LAST, 0), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(io.configure(T::IO_INPUT, 3, false, 0, 0), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(io.add(T::IO_LAST, IoPoint(0)), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(io.resize(-1, 2), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_FALSE(io.isRelay(T::IO_OUTPUT, 4));
  EXPECT_EQ(io.size(99), 0u);
}

TEST(UsbdioIoPoint, RelaysShareTheOutputList) {
  IoPointContainer io = layout({T::IO_RELAY_OUTPUT, T::IO_OUTPUT});
  EXPECT_EQ(io.size(T::IO_OUTPUT), 2u);
  EXPECT_TRUE(io.isRelay(T::IO_OUTPUT, 0));
  EXPECT_FALSE(io.isRelay(T::IO_OUTPUT, 1));
  io.resize(T::IO_OUTPUT, 1);
  EXPECT_EQ(io.size(), 1u);
  io.clear();
  EXPECT_EQ(io.size(), 0u);
  EXPECT_TRUE(io.exists(T::IO_POE_MAXPOWER));
}

}  // namespace

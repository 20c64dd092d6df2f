// The device object against simulated modules: opening and identification, the legacy layout,
// the worker's reports, outputs reaching the module, errors, unplugging and closing.
#include <atomic>
#include <chrono>
#include <climits>
#include <set>
#include <string>
#include <thread>

#include "callback_recorder.h"
#include "sim_fixture.h"

#include "usbdio/ini_file.h"

namespace {

using Pairs = std::vector<std::pair<unsigned, bool>>;

// The device is a member of the fixture, so each test starts with a fresh one that isn't open, and
// a recorder declared in a test body is gone before the device is.
class UsbdioDevice : public SimTest {
 protected:
  // Waits until the worker has exchanged the point image with the module twice more: whatever
  // it was to report of what it had read before has been reported by then.
  static bool twoMorePasses(const SimModule& module) {
    // A module is polled with one of the two messages, depending on whether it has extended I/O.
    // Adding both counts lets the same wait serve either kind.
    const auto passes = [&] { return module.requests(USBDIO_MSG_IO) + module.requests(USBDIO_MSG_IOEX); };
    // One further request would not be enough, because it may be counted while the worker is still
    // busy with what came before. The second can only follow once that pass is finished.
    const size_t before = passes();
    return eventually([&] { return passes() >= before + 2; });
  }

  UsbDioDevice device;
};

TEST_F(UsbdioDevice, OpensAndIdentifies) {
  SimModuleConfig config;
  config.serial = "SN77";
  config.deviceName = "Lobby";
  config.hardwareRev = "C1";
  config.firmware = "2.10";
  config.devId = "DIO8";
  attach(config);
  // The status moves in steps: not open, then open but not running, then running. open() alone
  // starts no worker.
  EXPECT_EQ(device.status(), ERROR_NOT_OPEN);
  ASSERT_EQ(device.open("SN77"), ERROR_NONE);
  EXPECT_EQ(device.status(), ERROR_NOT_RUNNING);
  EXPECT_EQ(device.devName(), "SN77");
  EXPECT_EQ(device.serialNumber(), "SN77");
  // Id() gives the name to display, here the one in the module's own record, while devName() gives
  // the serial number the module was opened by.
  EXPECT_EQ(device.Id(), "Lobby");
  EXPECT_EQ(device.boardInfo(), "DIO8");
  EXPECT_EQ(device.firmwareVersion(), "2.10");
  EXPECT_EQ(device.hardwareVersion(), "C1");
  // No settings section names this serial, so the module has no slot and the index is -1.
  EXPECT_EQ(device.deviceIndex(), -1);
  EXPECT_EQ(device.numInputs(), 4);
  EXPECT_EQ(device.numOutputs(), 4);
  EXPECT_EQ(device.numIo(), 8);
  EXPECT_EQ(device.inputState(0), 0);
  EXPECT_EQ(device.output(3), 0);

  device.close();
  // After close() the identity is empty and the counts are 0, and reading a point gives the error
  // code in place of a state.
  EXPECT_EQ(device.status(), ERROR_NOT_OPEN);
  EXPECT_EQ(device.devName(), "");
  EXPECT_EQ(device.Id(), "");
  EXPECT_EQ(device.numInputs(), 0);
  EXPECT_EQ(device.inputState(0), ERROR_NOT_OPEN);
  device.close();  // harmless
}

// The name comes from the first source that isn't empty: the settings slot, the module's record,
// the USB product string, then a fixed text. Each row blanks one more source than the row before.
TEST_F(UsbdioDevice, DisplayNameFallsBackInTurn) {
  struct {
    const char* slot_name;
    const char* record_name;
    const char* product;
    const char* id;
  } const cases[] = {
      {"Gate", "Lobby", "Prod", "Gate"},
      {"", "Lobby", "Prod", "Lobby"},
      {"", "", "Prod", "Prod"},
      {"", "", "", "Movra Input Output Module"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SimModuleConfig config;
    // Serials NAME0 to NAME3 keep the modules of the four rounds apart, so open() can't pick the
    // one from an earlier round.
    config.serial = "NAME" + std::to_string(n++);
    config.deviceName = c.record_name;
    config.product = c.product;
    attach(config);
    IniFile ini(settings.path());
    // Section 2 is rewritten in each round and must hold the new serial before open(), which finds
    // the slot by serial number. That match is also why deviceIndex() is 2.
    ini.put(UsbDioDevice::deviceSection(2), "serial", config.serial);
    ini.put(UsbDioDevice::deviceSection(2), "name", c.slot_name);
    ASSERT_EQ(device.open(config.serial), ERROR_NONE);
    EXPECT_EQ(device.Id(), c.id);
    EXPECT_EQ(device.deviceIndex(), 2);
    device.close();
  }
}

// Each knob makes the module fail in one way, and open() must return the code for that cause. A
// failed open leaves no name, serial or slot behind, but status() keeps the cause, and run()
// returns the same code instead of starting a worker.
TEST_F(UsbdioDevice, OpenFailures) {
  struct {
    const char* name;
    std::function<void(SimModule&)> knob;
    int result;
  } const cases[] = {
      {"held by another process", [](SimModule& m) { m.heldElsewhere(true); }, ERROR_RESOURCE_BUSY},
      {"bad record crc", [](SimModule& m) { m.badRecordCrc(true); }, ERROR_FLASH_MEMORY},
      {"silent", [](SimModule& m) { m.silent(true); }, ERROR_COMMUNICATION_TIMEOUT},
      {"every answer corrupted", [](SimModule& m) { m.corrupt(SimModule::Corruption::BadCrc, 1000); },
       ERROR_MESSAGE_CRC},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string serial = "FAIL" + std::to_string(n++);
    auto module = attach(serial);
    c.knob(*module);
    EXPECT_EQ(device.open(serial), c.result) << c.name;
    EXPECT_EQ(device.status(), c.result) << c.name;
    EXPECT_EQ(device.Id(), "") << c.name;
    EXPECT_EQ(device.devName(), "") << c.name;
    EXPECT_EQ(device.deviceIndex(), -1) << c.name;
    EXPECT_EQ(device.run(), c.result) << c.name << ": nothing to run";
  }
  // With no module of that serial the result is a code of its own, so a caller can tell an absent
  // module from one that is there but fails.
  EXPECT_EQ(device.open("NO-SUCH-SERIAL"), ERROR_OPEN_FAILED);
}

TEST_F(UsbdioDevice, TransientCorruptionIsRetried) {
  auto module = attach("RETRY");
  // Four bad answers are few enough for the retries to outlast, unlike the 1000 in OpenFailures,
  // which use them up.
  module->corrupt(SimModule::Corruption::BadKey, 4);
  EXPECT_EQ(device.open("RETRY"), ERROR_NONE);
}

TEST_F(UsbdioDevice, SecondObjectFindsTheModuleBusy) {
  attach("ONE");
  ASSERT_EQ(device.open("ONE"), ERROR_NONE);
  UsbDioDevice other;
  EXPECT_EQ(other.open("ONE"), ERROR_RESOURCE_BUSY);
  // Closing the first object gives up its hold on the module, so the second can open it without
  // being created anew.
  device.close();
  EXPECT_EQ(other.open("ONE"), ERROR_NONE);
}

TEST_F(UsbdioDevice, LegacyLayoutFromTheIoMessage) {
  SimModuleConfig config;
  config.serial = "OLD";
  config.extended = false;  // refuses point-type requests
  // Code 0 is an input and 1 an output, so the inputs are points 1, 2 and 4 and the outputs are
  // points 0 and 3.
  config.codes = {1, 0, 0, 1, 0};
  auto module = attach(config);
  ASSERT_EQ(device.open("OLD"), ERROR_NONE);
  // The count equals the tries for a single request: once the first type request has failed for
  // good, no other point is asked for and the layout comes from the I/O message.
  EXPECT_EQ(module->requests(USBDIO_MSG_IO_TYPE), static_cast<size_t>(UsbDioDevice::retryCount));
  EXPECT_EQ(device.numInputs(), 3);
  EXPECT_EQ(device.numOutputs(), 2);
  EXPECT_TRUE(device.isRelay(0u));
  EXPECT_FALSE(device.isRelay(1u));

  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  // The three inputs are each reported once at the start. Waiting for them here makes the fourth
  // trigger below the one caused by the level change.
  ASSERT_TRUE(eventually([&] { return rec.triggers().size() == 3; }));
  device.setOutput(1, true);
  // Output 1 is point 3, and an active output pulls its line low.
  EXPECT_TRUE(eventually([&] { return module->level(3) == 0; }));
  module->setLevel(4, 0);  // a legacy input event
  EXPECT_TRUE(eventually([&] { return rec.triggers().size() == 4; }));
  // Point 4 is the third input, hence index 2, and its low line means active, hence true.
  EXPECT_EQ(rec.triggers().back(), std::make_pair(2u, true));
}

TEST_F(UsbdioDevice, RunReportsEveryInputOnceThenEachChange) {
  auto module = attach("RUN");
  module->setLevel(module->pointOf(UsbDioDevice::IO_INPUT, 2), 0);  // input 2 active
  ASSERT_EQ(device.open("RUN"), ERROR_NONE);
  // The recorder is set up before the worker starts, so the first reports can't be missed.
  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  EXPECT_TRUE(device.isRunning());
  // Four or more are accepted here so that a surplus report doesn't end in a timeout. The exact
  // comparison after two more passes is what catches it.
  ASSERT_TRUE(eventually([&] { return rec.triggers().size() >= 4; }));
  EXPECT_EQ(device.run(), ERROR_NONE) << "no second worker";
  ASSERT_TRUE(twoMorePasses(*module));
  // The first pass reports inactive inputs too, in index order, so an application learns the whole
  // state without asking for it.
  EXPECT_EQ(rec.triggers(), (Pairs{{0, false}, {1, false}, {2, true}, {3, false}}));

  rec.clear();
  module->setLevel(module->pointOf(UsbDioDevice::IO_INPUT, 3), 0);
  ASSERT_TRUE(eventually([&] { return !rec.triggers().empty(); }));
  ASSERT_TRUE(twoMorePasses(*module));
  EXPECT_EQ(rec.triggers(), (Pairs{{3, true}}));
  EXPECT_EQ(device.inputState(3), 1);
  EXPECT_TRUE(rec.errors().empty());
  EXPECT_FALSE(rec.fromOtherDevice());
}

TEST_F(UsbdioDevice, OutputsReachTheModuleOnTheNextPass) {
  auto module = attach("OUT");
  ASSERT_EQ(device.open("OUT"), ERROR_NONE);
  ASSERT_TRUE(runs(device));
  const size_t line = module->pointOf(UsbDioDevice::IO_OUTPUT, 2);
  // An inactive output holds its line high, so the level is 1 before anything is set.
  EXPECT_EQ(module->level(line), 1);
  EXPECT_EQ(device.setOutput(2, true), ERROR_NONE);
  EXPECT_TRUE(eventually([&] { return module->level(line) == 0; }));
  EXPECT_TRUE(eventually([&] { return device.isCompleted(); }));
  EXPECT_EQ(device.output(2), 1);

  // Output 2 stays logically on, but with the normal state changed the same logical 1 now means a
  // high line, so the level goes from 0 back to 1.
  EXPECT_EQ(device.setOutputNormalState(2, false), ERROR_NONE);  // same logical state, line flips
  EXPECT_TRUE(eventually([&] { return module->level(line) == 1; }));
  EXPECT_EQ(device.outputNormalState(2), 0);

  // The module has outputs 0 to 3, so index 4 is out of range. An input exists but can't be
  // written, which is a different error, and there is no watchdog point at all.
  EXPECT_EQ(device.setOutput(4, true), ERROR_INDEX_OUT_OF_RANGE);
  EXPECT_EQ(device.setIoState(UsbDioDevice::IO_INPUT, 0, 1), ERROR_INVALID_VALUE);
  EXPECT_EQ(device.setIoState(UsbDioDevice::IO_WATCHDOG, 0, 1), ERROR_INDEX_OUT_OF_RANGE);
}

TEST_F(UsbdioDevice, EdgeSenseOutputPulsesOnce) {
  SimModuleConfig config;
  config.serial = "POE";
  config.codes = {UsbDioDevice::IO_INPUT, UsbDioDevice::IO_POE_RESET};
  auto module = attach(config);
  ASSERT_EQ(device.open("POE"), ERROR_NONE);
  ASSERT_TRUE(runs(device));
  EXPECT_EQ(device.setIoState(UsbDioDevice::IO_POE_RESET, 0, 1), ERROR_NONE);
  // The low pulse may come and go between two looks at the level, so the falling edges are counted
  // instead. The level must also be back at 1.
  EXPECT_TRUE(eventually([&] { return module->fallingEdges(1) == 1 && module->level(1) == 1; }));
  // The state was set once and never cleared by the test. Two further passes without another edge
  // show that the output resets itself.
  ASSERT_TRUE(twoMorePasses(*module));
  EXPECT_EQ(module->fallingEdges(1), 1u);
}

TEST_F(UsbdioDevice, WatchdogResetIsReportedOncePerIdentification) {
  auto module = attach("WD");
  module->watchdogFlag(true);
  ASSERT_EQ(device.open("WD"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  ASSERT_TRUE(eventually([&] { return !rec.errors().empty(); }));
  // The watchdog flag was set before open(), but the report comes from the worker, since no
  // callback was attached while the module was being identified.
  EXPECT_EQ(rec.errors(), std::vector<int>{ERROR_WATCHDOG_RESET});

  // The worker ends on a silent module; a second run without a new open reports no reset.
  module->silent(true);
  // The device is still open when the worker has ended by itself, so run() can be called again
  // without open().
  ASSERT_TRUE(eventually([&] { return device.status() == ERROR_NOT_RUNNING; }));
  module->silent(false);
  // Errors reported while the module was silent are dropped here, so the final check covers the
  // second run only.
  rec.clear();
  ASSERT_TRUE(runs(device));
  ASSERT_TRUE(twoMorePasses(*module));
  EXPECT_TRUE(rec.errors().empty());
}

TEST_F(UsbdioDevice, ModuleErrorMessagesReachTheErrorCallback) {
  auto module = attach("ERR");
  ASSERT_EQ(device.open("ERR"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  module->sendError(ERROR_I2C_TIMEOUT);
  ASSERT_TRUE(eventually([&] { return !rec.errors().empty(); }));
  EXPECT_EQ(rec.errors(), std::vector<int>{ERROR_I2C_TIMEOUT});
  // An error message from the module is passed on and doesn't end the worker, unlike a loss of
  // communication.
  EXPECT_TRUE(device.isRunning());
}

// Callbacks are plain functions: what these cases' callbacks see lives here.
struct CallbackSeen {
  // The callback writes these on the worker's thread while the test reads them on its own, so they
  // are atomic.
  std::atomic<bool> entered{false}, released{false}, returned{false};
  std::atomic<int> calls{0};
  UsbDioDevice* device = nullptr;
};
// This outlives each test, so a test resets the fields it uses before its worker starts.
CallbackSeen g_seen;

// An application removes its callback and frees what the callback uses: the removal returns only
// once a call running at that moment has returned. The call here stays until it is let go or a
// second has passed, and the removal must not return before it.
TEST_F(UsbdioDevice, ARemovalReturnsOnceTheCallInFlightHasReturned) {
  g_seen.entered = g_seen.released = g_seen.returned = false;
  auto module = attach("SLOW");
  ASSERT_EQ(device.open("SLOW"), ERROR_NONE);
  device.onError([](int, const void*) {
    g_seen.entered = true;
    // At most 200 sleeps of 5 ms are made, so a removal that waits for the call, as it must, still
    // gets to return.
    for (int waited = 0; waited < 1000 && !g_seen.released; waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g_seen.returned = true;
  });
  ASSERT_TRUE(runs(device));
  module->sendError(ERROR_I2C_TIMEOUT);
  // The callback must be running before it is removed. Otherwise there would be no call to wait
  // for, and the test would show nothing.
  ASSERT_TRUE(eventually([] { return g_seen.entered.load(); }));
  device.onError(nullptr);
  // The flag is read before the call is let go. In the other order the callback could finish in
  // between and hide a removal that came back too early.
  const bool returned = g_seen.returned;
  g_seen.released = true;
  EXPECT_TRUE(returned) << "the removal returned while the callback still ran";
  EXPECT_TRUE(device.isRunning());
}

// A callback that changes the callbacks from inside itself goes on at once, and the worker with
// it: no further error reaches the callback it removed.
TEST_F(UsbdioDevice, ACallbackMayRemoveTheCallbacksFromInsideItself) {
  g_seen.calls = 0;
  g_seen.device = &device;
  auto module = attach("SELF");
  ASSERT_EQ(device.open("SELF"), ERROR_NONE);
  device.onError([](int, const void*) {
    // A removal normally waits for the running call, but here that call is its own caller, so
    // waiting would never end.
    g_seen.device->onError(nullptr);
    g_seen.device->onTrigger(nullptr);
    // Counting comes last, so a count of 1 also proves that both removals returned.
    ++g_seen.calls;
  });
  ASSERT_TRUE(runs(device));
  module->sendError(ERROR_I2C_TIMEOUT);
  ASSERT_TRUE(eventually([] { return g_seen.calls == 1; }));
  // The second error finds no callback. The two passes give it time to arrive, so a count still at
  // 1 means it wasn't delivered.
  module->sendError(ERROR_I2C_TIMEOUT);
  ASSERT_TRUE(twoMorePasses(*module));
  EXPECT_EQ(g_seen.calls, 1);
  EXPECT_TRUE(device.isRunning());
}

TEST_F(UsbdioDevice, AnErrorSentAsTheWorkerStartsIsNotLost) {
  // The module's message waits in front of the answer to the worker's first exchange.
  auto module = attach("ERR");
  ASSERT_EQ(device.open("ERR"), ERROR_NONE);
  CallbackRecorder rec(device);
  // The error is queued between open() and run(), when no worker is there to read it.
  module->sendError(ERROR_I2C_TIMEOUT);
  ASSERT_TRUE(runs(device));
  ASSERT_TRUE(eventually([&] { return !rec.errors().empty(); }));
  EXPECT_EQ(rec.errors(), std::vector<int>{ERROR_I2C_TIMEOUT});
}

TEST_F(UsbdioDevice, UnplugIsReportedAndTheWorkerEnds) {
  auto module = attach("GONE");
  ASSERT_EQ(device.open("GONE"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  module->unplug();
  ASSERT_TRUE(eventually([&] { return rec.errors().size() == 2; }));
  // The cause comes first and the end of the worker second, so an application can take
  // ERROR_NOT_RUNNING as the last word and open the module again.
  EXPECT_EQ(rec.errors(), (std::vector<int>{ERROR_COMMUNICATION_TIMEOUT, ERROR_NOT_RUNNING}));
  EXPECT_EQ(device.status(), ERROR_NOT_RUNNING);
  EXPECT_FALSE(device.isRunning());
  device.close();
  EXPECT_EQ(device.status(), ERROR_NOT_OPEN);
}

TEST_F(UsbdioDevice, CloseWhileRunningReportsTheEndOnce) {
  attach("CLOSE");
  ASSERT_EQ(device.open("CLOSE"), ERROR_NONE);
  CallbackRecorder rec(device);
  ASSERT_TRUE(runs(device));
  device.close();
  // There is no waiting here: close() returns only after the worker has reported its end, so the
  // list is already complete.
  EXPECT_EQ(rec.errors(), std::vector<int>{ERROR_NOT_RUNNING});
  EXPECT_EQ(device.status(), ERROR_NOT_OPEN);
  EXPECT_EQ(device.run(), ERROR_NOT_OPEN);
}

// The module has eight inputs and one output. A limit of 4 cuts the inputs to 4, 12 can't add any
// to the 8, 0 hides them all, and -1 sets no limit.
TEST_F(UsbdioDevice, SlotLimitsOnlyShortenLists) {
  struct {
    int limit;
    int inputs;
  } const cases[] = {{4, 4}, {12, 8}, {0, 0}, {-1, 8}};
  for (const auto& c : cases) {
    SimModuleConfig config;
    config.serial = "LIM" + std::to_string(c.limit);
    config.codes = {0, 0, 0, 0, 0, 0, 0, 0, 1};
    attach(config);
    ASSERT_EQ(UsbDioDevice::setConfig(5, c.limit, -1, 1, ""), ERROR_NONE);
    // Slot 5 is used in every round, and writing the serial ties it to that round's module.
    IniFile(settings.path()).put(UsbDioDevice::deviceSection(5), "serial", config.serial);
    ASSERT_EQ(device.open(config.serial), ERROR_NONE);
    EXPECT_EQ(device.numInputs(), c.inputs) << "limit " << c.limit;
    EXPECT_EQ(device.numOutputs(), 1);
    device.close();
  }
}

// Every code the library returns has a text of its own; a number between or beyond the named
// codes is an unknown error, never another code's text or an empty string.
TEST_F(UsbdioDevice, ErrorTexts) {
  // These are the two runs of named codes, 0 to -14 and -100 to -104.
  const int named[] = {0,   -1,  -2,  -3,  -4,  -5,   -6,   -7,   -8,   -9,
                       -10, -11, -12, -13, -14, -100, -101, -102, -103, -104};
  std::set<std::string> texts;
  for (int code : named) {
    const std::string text = UsbDioDevice::errorString(code);
    EXPECT_NE(text, "Unknown Error") << code;
    EXPECT_FALSE(text.empty()) << code;
    // insert() reports false for a text already in the set, which means that two codes share it.
    EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
  }
  // The values sit just past the first run, just before the second, beyond it, on the positive
  // side and at both ends of int, where a careless negation or table index would go wrong.
  for (int code : {int{ERROR_UNKOWN}, -15, -99, -106, 1, INT_MIN, INT_MAX})
    EXPECT_STREQ(UsbDioDevice::errorString(code), "Unknown Error") << code;
}

}  // namespace

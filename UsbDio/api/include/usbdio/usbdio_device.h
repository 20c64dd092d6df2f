// The application's handle on one USB I/O module: opens it by serial number, identifies it,
// keeps its point image in step with the module on a worker thread, and reports input changes
// and errors through plain function callbacks that run on that thread.
#pragma once

#include "usbdio/io_point_container.h"
#include "usbdio/ssp_message_channel.h"
#include "usbdio/usbdio_errors.h"
#include "usbdio/usbdio_types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class IniFile;

// Callbacks; device is the UsbDioDevice that calls. They run on the worker thread.
using UsbDioTriggerFunc = void (*)(unsigned index, bool state, const void* device);
using UsbDioErrorFunc = void (*)(int error, const void* device);
using UsbDioEventFunc = void (*)(UsbDioTypes::EventType kind, UsbDioTypes::IoType type, unsigned index,
                                 int state, const void* device);

class UsbDioDevice : public UsbDioTypes {
 public:
  static constexpr int retryCount = 5;
  static constexpr int pollInterval = 10;  // ms
  static constexpr int maxNumDevices = 10;
  static constexpr int noIoLimit = -1;
  static const char* const defaultName;
  static const char* const confFile;  // the settings file's default path

  // A slot's settings: a display name and, per IoType, the most points the host uses.
  struct Config {
    std::string name;
    int limits[IO_LAST];
  };

  UsbDioDevice();
  virtual ~UsbDioDevice();
  UsbDioDevice(const UsbDioDevice&) = delete;
  UsbDioDevice& operator=(const UsbDioDevice&) = delete;

  // Lifecycle
  int open(const std::string& serial);
  void close();
  int run();
  int status() const { return m_status; }
  bool isRunning() const { return m_status == ERROR_NONE; }
  bool isCompleted();

  // Identity: valid after a successful open, empty after close
  const std::string& devName() const { return m_devName; }
  const std::string& Id() const { return m_id; }
  const std::string& serialNumber() const { return m_serialNumber; }
  const std::string& boardInfo() const { return m_boardInfo; }
  const std::string& firmwareVersion() const { return m_firmwareVersion; }
  const std::string& hardwareVersion() const { return m_hardwareVersion; }
  int deviceIndex() const { return m_deviceIndex; }
  time_t lastWatchdog() const { return m_watchdogTime; }

  // Points. A setter only changes the host's image; the worker writes it on its next pass.
  int getNumIo(IoType type);
  int getIoState(IoType type, unsigned index);
  int setIoState(IoType type, unsigned index, int value);
  int getIoNormalState(IoType type, unsigned index);
  int setIoNormalState(IoType type, unsigned index, bool invert, int on_time = 0, int off_time = 0);
  bool isRelay(IoType type, unsigned index);
  static bool isOutput(IoType type);

  int numInputs() { return getNumIo(IO_INPUT); }
  int inputState(unsigned index) { return getIoState(IO_INPUT, index); }
  int inputNormalState(unsigned index) { return getIoNormalState(IO_INPUT, index); }
  int setInputNormalState(unsigned index, bool invert) { return setIoNormalState(IO_INPUT, index, invert); }

  int numOutputs() { return getNumIo(IO_OUTPUT); }
  int output(unsigned index) { return getIoState(IO_OUTPUT, index); }
  int setOutput(unsigned index, bool on) { return setIoState(IO_OUTPUT, index, on ? 1 : 0); }
  int outputNormalState(unsigned index) { return getIoNormalState(IO_OUTPUT, index); }
  int setOutputNormalState(unsigned index, bool invert) { return setIoNormalState(IO_OUTPUT, index, invert); }
  bool isRelay(unsigned index) { return isRelay(IO_OUTPUT, index); }

  int numIo() { return numInputs() + numOutputs(); }

  // Callbacks; null removes one. A change returns once every call made before it has returned,
  // so that what a removed callback used may be freed; a change made inside a callback does not
  // wait for the call it is made in.
  void onTrigger(UsbDioTriggerFunc func);
  void onError(UsbDioErrorFunc func);
  void onEvent(UsbDioEventFunc func);

  static const char* errorString(int code);

  // Settings slots
  static std::string ioTypeName(int type);
  static std::string deviceSection(int slot);
  static int getDevIndex(const IniFile& ini, const std::string& serial);
  static void initConfig(Config& config);
  static int getConfig(int slot, Config& config);
  static int getConfig(int slot, int& inputs, int& outputs, int& relays, std::string& name);
  static int setConfig(int slot, const Config& config);
  static int setConfig(int slot, int inputs, int outputs, int relays, const std::string& name);
  static bool allowWriteIni();
  // The settings file in use: confFile unless set otherwise (tests point it elsewhere).
  static std::string confFilePath();
  static void setConfFilePath(const std::string& path);

  // Serial numbers of the attached modules, each given a settings slot the first time it is seen.
  static void listDevices(std::vector<std::string>& list);

 private:
  static void readConfig(const IniFile& ini, int slot, Config& config);

  int sendMessage(UsbDioMessage& request, UsbDioMessage& response);
  int updateDevice();
  int readNonVol(UsbDioNonvol& nv);
  int getIoConfig(uint8_t* buffer, size_t capacity, size_t& count);
  int updateIoState(bool write, bool force);
  void msgToIo(const uint8_t* chunk, size_t offset, size_t length, bool unpack_outputs, bool force);
  void onAsyncMessage(UsbDioMessage& msg);
  int sendTimeSync();
  struct Callbacks {
    UsbDioTriggerFunc trigger;
    UsbDioErrorFunc error;
    UsbDioEventFunc event;
  };
  class CallbackCall;
  void awaitEarlierCalls(std::unique_lock<std::mutex>& lock);
  void sendTriggerCallback(int type, unsigned index, int state);
  void sendErrorCallback(int error);
  int internalRun();
  int workerLoop();

  std::string m_devName;
  std::string m_id;
  std::string m_serialNumber;
  std::string m_boardInfo;
  std::string m_firmwareVersion;
  std::string m_hardwareVersion;
  int m_deviceIndex = -1;
  UsbDioTriggerFunc m_onTrigger = nullptr;
  UsbDioErrorFunc m_onError = nullptr;
  UsbDioEventFunc m_onEvent = nullptr;
  IoPointContainer m_io;
  std::mutex m_ioMutex;
  std::mutex m_callbackMutex;
  std::condition_variable m_callbackEnded;
  uint64_t m_callsBegun = 0, m_callsEnded = 0;  // under m_callbackMutex
  std::atomic<bool> m_allowCallbacks{false};
  std::atomic<int> m_status{ERROR_NOT_OPEN};
  std::atomic<bool> m_open{false};
  std::atomic<bool> m_closing{false};  // a close waits for the worker: no exchange is retried
  UsbDioOptions m_devOpts = USBDIO_OPT_NONE;
  SspMessageChannel m_sspChannel;
  std::thread m_thread;
  time_t m_watchdogTime = 0;
  bool m_watchdogFlag = false;
};

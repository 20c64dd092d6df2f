// The device object: opening and identification, the worker thread that keeps the point image in
// step with the module, point access and callback delivery.
#include "usbdio/usbdio_device.h"

#include "usbdio/ini_file.h"

#include <algorithm>
#include <chrono>
#include <cstring>

// Keeps a host-side image of the module's points and exchanges it with the hardware. open
// identifies the module, sizes the image and loads its states; run then starts a worker that sends
// outputs, reads inputs and reports changes through callbacks until an error or close ends it. The
// point getters and setters touch only the image, so a new output value travels with a later
// exchange. m_status steers the worker, m_ioMutex guards the image, and m_callbackMutex guards the
// callbacks and their counters. A successful open must come before run.
const char* const UsbDioDevice::defaultName = "Movra Input Output Module";

namespace {

// Only these types are checked for changes and reported; a type missing here is still unpacked
// into the image, but without a callback.
constexpr int input_side_types[] = {
    UsbDioTypes::IO_INPUT,      UsbDioTypes::IO_BUTTON,      UsbDioTypes::IO_PS_FAULT,
    UsbDioTypes::IO_POE_STATUS, UsbDioTypes::IO_POE_VOLTAGE, UsbDioTypes::IO_POE_CURRENT,
    UsbDioTypes::IO_POE_TEMP,
};

constexpr uint32_t api_options = 1;
constexpr size_t io_type_capacity = 128;
constexpr size_t legacy_max_points = USBDIO_IO_LEGACY_BYTES * 8;
// For a chunk of n bytes the next one starts at n - 2. A value starting in the last byte, n - 1,
// is cut in the first chunk but lies whole at byte 1 of the second.
constexpr size_t ioex_step = USBDIO_IOEX_BYTES - 2;         // chunks overlap by 2 bytes, so that every
constexpr size_t legacy_step = USBDIO_IO_LEGACY_BYTES - 2;  // 16-bit value lies whole in one
constexpr auto time_sync_interval = std::chrono::seconds(60);
// Together 10 steps of 20 ms: run waits about 200 ms at most for the worker to start.
constexpr int run_wait_steps = 10;
constexpr auto run_wait_step = std::chrono::milliseconds(20);

// The three reads of the non-volatile record: address and length.
constexpr struct {
  uint16_t address;
  uint8_t length;
} nonvol_reads[] = {{0, 51}, {51, 51}, {102, 45}};
// Checks only where the last read ends, 102 + 45 = 147. That the reads join without a gap (0 + 51
// = 51, 51 + 51 = 102) must be kept by hand when the table changes.
static_assert(102 + 45 == USBDIO_NV_SIZE, "the reads cover the record");

struct ErrorText {
  int code;
  const char* text;
};

constexpr ErrorText error_texts[] = {
    {ERROR_NONE, "No Error"},
    {ERROR_RESOURCE_BUSY, "Device is busy"},
    {ERROR_MESSAGE_SIZE, "Message size invalid"},
    {ERROR_MESSAGE_PREAMBLE, "Message missing preamble"},
    {ERROR_MESSAGE_NUM_PARAMS, "Message parameter count not as expected"},
    {ERROR_MESSAGE_INVALID_PARAM, "Message parameter type not as expected"},
    {ERROR_MESSAGE_CRC, "Message CRC invalid"},
    {ERROR_INDEX_OUT_OF_RANGE, "IO point number outside range"},
    {ERROR_COMMAND_INVALID, "Specified command invalid"},
    {ERROR_I2C_TIMEOUT, "Timeout on i2c bus"},
    {ERROR_DIO_HARDWARE, "Detected IO expanders does not match expected"},
    {ERROR_INVALID_VALUE, "invalid parameter value"},
    {ERROR_USB_PROTOCOL, "USB protocol error"},
    {ERROR_FLASH_MEMORY, "Flash memory read/write error"},
    {ERROR_WATCHDOG_RESET, "Watchdog reset occured"},
    {ERROR_NOT_RUNNING, "API thread has stopped running"},
    {ERROR_OPEN_FAILED, "Unable to open device"},
    {ERROR_NOT_OPEN, "The device is not open for communication"},
    {ERROR_COMMUNICATION_TIMEOUT, "Communication timeout"},
    {ERROR_CONFIG_FILE, "Read/Write config file failed"},
    {ERROR_UNKOWN, "Unknown Error"},
};

// A text field of the module, ending at its first NUL or at the end of the field.
template <size_t N>
std::string fieldText(const char (&field)[N]) {
  // strnlen stops at N, so a completely filled field without a NUL is not read past its end.
  return std::string(field, strnlen(field, N));
}

uint32_t secondsSinceEpoch() { return static_cast<uint32_t>(time(nullptr)); }

}  // namespace

UsbDioDevice::UsbDioDevice() = default;

UsbDioDevice::~UsbDioDevice() { close(); }

// Returns pointers to string literals, which stay valid and must not be freed. A code without an
// entry gives the same text as ERROR_UNKOWN.
const char* UsbDioDevice::errorString(int code) {
  for (const ErrorText& entry : error_texts) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown Error";
}

bool UsbDioDevice::isOutput(IoType type) { return IoPoint::isOutput(type); }

int UsbDioDevice::sendMessage(UsbDioMessage& request, UsbDioMessage& response) {
  // A module that answers with an error status is asked again like one that did not answer.
  // Once a close waits for the worker, a failed exchange is not tried again.
  int result = ERROR_COMMUNICATION_TIMEOUT;
  for (int attempt = 0; attempt < retryCount && (attempt == 0 || !m_closing); ++attempt) {
    result = m_sspChannel.sendMessage(request, response);
    if (result == ERROR_NONE) break;
  }
  return result;
}

int UsbDioDevice::open(const std::string& serial) {
  close();
  // Must follow close, which clears the name.
  m_devName = serial;
  int result;
  try {
    result = m_sspChannel.open(USBDIO_ID_LIST, serial);
    if (result == ERROR_NONE) result = updateDevice();
  } catch (...) {
    // Whatever is thrown while opening or reading the module becomes an error code, so the cleanup
    // below still runs.
    result = ERROR_NOT_OPEN;
  }
  if (result == ERROR_NONE) {
    m_open = true;
    // The state run asks for: the module is open, but no worker serves it yet.
    m_status = ERROR_NOT_RUNNING;
    return ERROR_NONE;
  }
  close();
  // close has just set ERROR_NOT_OPEN, so the real cause is stored after it.
  m_status = result;
  return result;
}

// The order matters: the status tells the worker to stop, the join waits until it has, and only
// then are the channel and the image it uses torn down. Call it from outside the callbacks, since
// they run on the very thread that is joined here.
void UsbDioDevice::close() {
  m_status = ERROR_NOT_OPEN;  // the worker leaves its loop at its next pass
  m_open = false;
  m_devName.clear();
  m_id.clear();
  m_serialNumber.clear();
  m_boardInfo.clear();
  m_firmwareVersion.clear();
  m_hardwareVersion.clear();
  m_deviceIndex = -1;
  // Stops sendMessage from starting further attempts, so the join waits for the exchange in flight
  // and not for all its retries. Cleared after the join so that a later open has its retries
  // again.
  m_closing = true;
  if (m_thread.joinable()) m_thread.join();
  m_closing = false;
  m_sspChannel.close();
  std::lock_guard<std::mutex> lock(m_ioMutex);
  m_io.clear();
}

// Each step needs the one before: the control answer brings the option bits that choose the
// message format, the non-volatile record brings the serial that finds the settings slot, and the
// slot brings the limits applied to the point lists. Only then is the image ready to take the
// point states. Any failed exchange ends it with that error.
int UsbDioDevice::updateDevice() {
  IniFile ini(confFilePath());
  m_id.clear();
  m_firmwareVersion.clear();
  m_hardwareVersion.clear();
  m_serialNumber.clear();
  m_boardInfo.clear();

  UsbDioMessage request, response;
  SspMessageChannel::messageInit(request);
  request.type = USBDIO_MSG_CONTROL;
  request.payload.control.write = 0;
  request.payload.control.api_opts = api_options;
  request.payload.control.systime = secondsSinceEpoch();
  int result = sendMessage(request, response);
  if (result != ERROR_NONE) return result;
  const UsbDioPacketControl& control = response.payload.control;
  m_devOpts = static_cast<UsbDioOptions>(control.dev_opts);
  m_boardInfo = fieldText(control.dev_id);
  m_firmwareVersion = fieldText(control.firmware_rev);
  m_watchdogTime = static_cast<time_t>(control.watchdog_time);
  // Only remembered here, because callbacks are not allowed during open; the worker reports it
  // when it starts.
  m_watchdogFlag = control.watchdog_flag != 0;

  UsbDioNonvol nv;
  result = readNonVol(nv);
  if (result != ERROR_NONE) return result;
  m_hardwareVersion = fieldText(nv.hardware_rev);
  m_serialNumber = fieldText(nv.serial_number);
  m_id = fieldText(nv.device_name);

  m_deviceIndex = getDevIndex(ini, m_serialNumber);
  Config config;
  readConfig(ini, m_deviceIndex, config);

  // The name in the settings wins over the one stored in the module; the USB product name and then
  // the built-in default are used only when both are empty.
  if (!config.name.empty()) m_id = config.name;
  if (m_id.empty()) m_id = m_sspChannel.productName();
  if (m_id.empty()) m_id = defaultName;

  uint8_t codes[io_type_capacity];
  size_t count = 0;
  result = getIoConfig(codes, sizeof(codes), count);
  if (result != ERROR_NONE) return result;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    m_io.options(m_devOpts);
    m_io.config(codes, count);
    // Limits only shorten lists; -1 means no limit.
    for (int type = 0; type < IO_LAST; ++type) {
      // With 8 inputs, a limit of 4 leaves 4, a limit of 12 changes nothing, and 0 empties the
      // list.
      const int limit = config.limits[type];
      if (limit >= 0 && m_io.size(type) >= static_cast<size_t>(limit))
        m_io.resize(type, static_cast<size_t>(limit));
    }
  }
  // The host's output states start as the module's; callbacks are not yet allowed.
  return updateIoState(false, false);
}

// Collects the record in pieces, since it does not fit one message, and checks it only when
// complete: key and checksum belong to the whole. On an error nv may be partly filled and must not
// be used.
int UsbDioDevice::readNonVol(UsbDioNonvol& nv) {
  auto* record = reinterpret_cast<uint8_t*>(&nv);
  memset(record, 0, sizeof(nv));
  for (const auto& read : nonvol_reads) {
    UsbDioMessage request, response;
    SspMessageChannel::messageInit(request);
    request.type = USBDIO_MSG_NONVOL;
    request.payload.nv.write = 0;
    request.payload.nv.addrl = static_cast<uint8_t>(read.address & 0xFF);
    request.payload.nv.addrh = static_cast<uint8_t>(read.address >> 8);
    request.payload.nv.len = read.length;
    const int result = sendMessage(request, response);
    if (result != ERROR_NONE) return result;
    // The length comes from the table and not from the answer, so a wrong answer cannot write
    // outside the record.
    memcpy(record + read.address, response.payload.nv.data, read.length);
  }
  if (nv.key != USBDIO_MSG_KEY || nv.crc != usbDioNonvolCrc(nv)) return ERROR_FLASH_MEMORY;
  return ERROR_NONE;
}

// Fills buffer with one type code per point. If the first type query fails after its retries, for
// whatever reason, the legacy message is tried instead; a failure in a later part is returned as
// an error, because the module has then shown that it knows type codes.
int UsbDioDevice::getIoConfig(uint8_t* buffer, size_t capacity, size_t& count) {
  memset(buffer, 0, capacity);
  count = 0;

  UsbDioMessage request, response;
  SspMessageChannel::messageInit(request);
  request.type = USBDIO_MSG_IO_TYPE;
  request.payload.iotype.io_point = 0;
  int result = sendMessage(request, response);
  if (result == ERROR_NONE) {
    const size_t total = response.payload.iotype.num_io;
    // Copies the full array of the answer even when fewer points exist; count, set at the end,
    // tells how many codes are meaningful.
    size_t copied = std::min(USBDIO_IO_TYPE_CODES, capacity);
    memcpy(buffer, response.payload.iotype.type, copied);
    while (copied < total && copied < capacity) {
      SspMessageChannel::messageInit(request);
      request.type = USBDIO_MSG_IO_TYPE;
      // The first point wanted in this part, which is the number of codes already held.
      request.payload.iotype.io_point = static_cast<uint8_t>(copied);
      result = sendMessage(request, response);
      if (result != ERROR_NONE) return result;
      // The last part is cut to the space left in the buffer.
      const size_t n = std::min(USBDIO_IO_TYPE_CODES, capacity - copied);
      memcpy(buffer + copied, response.payload.iotype.type, n);
      copied += n;
    }
    count = std::min(total, capacity);
    return ERROR_NONE;
  }

  // A module without point type codes: the legacy layout, outputs marked in a bitmap.
  SspMessageChannel::messageInit(request);
  request.type = USBDIO_MSG_IO;
  result = sendMessage(request, response);
  if (result != ERROR_NONE) return result;
  const UsbDioPacketIo& io = response.payload.io;
  const size_t total = static_cast<size_t>(io.num_inputs) + io.num_outputs;
  const size_t points = std::min({total, capacity, legacy_max_points});
  for (size_t n = 0; n < points; ++n) {
    // Point 10 is bit 2 of byte 1. A set bit marks an output, and point 0 becomes the relay if it
    // is one.
    const bool is_output = (io.iotype[n / 8] >> (n % 8)) & 1;
    if (!is_output)
      buffer[n] = IO_INPUT;
    else
      buffer[n] = n == 0 ? IO_RELAY_OUTPUT : IO_OUTPUT;
  }
  count = std::min(total, capacity);
  return ERROR_NONE;
}

// Exchanges the whole image chunk by chunk. With write set, the module receives the host's outputs
// and only inputs are taken from the answer, so an output set during the exchange is not
// overwritten by an older value. Without it, the outputs are taken from the module as well, which
// is how open obtains their initial states. An error leaves the remaining chunks unsent.
int UsbDioDevice::updateIoState(bool write, bool force) {
  const bool extended = (m_devOpts & USBDIO_OPT_IOEX) != 0;
  const size_t chunk = extended ? USBDIO_IOEX_BYTES : USBDIO_IO_LEGACY_BYTES;
  const size_t step = extended ? ioex_step : legacy_step;
  size_t pack_size;
  {
    std::lock_guard<std::mutex> lock(m_ioMutex);
    pack_size = m_io.packSize();
  }

  size_t offset = 0;
  // Runs at least once, even when there is nothing to pack. For an image exactly one chunk of n
  // bytes long it runs twice, at offsets 0 and n - 2, since n - 2 is still below the size.
  do {
    UsbDioMessage request, response;
    SspMessageChannel::messageInit(request);
    request.type = extended ? USBDIO_MSG_IOEX : USBDIO_MSG_IO;
    uint8_t* io = extended ? request.payload.ioex.io : request.payload.io.io;
    if (extended) {
      request.payload.ioex.write = write ? 1 : 0;
      request.payload.ioex.offset = static_cast<uint16_t>(offset);
    } else {
      request.payload.io.write = write ? 1 : 0;
    }
    {
      // Held only while packing, so that getters and setters are not blocked while the module
      // answers.
      std::lock_guard<std::mutex> lock(m_ioMutex);
      memset(io, 0, chunk);
      m_io.pack(io, offset, chunk, IoPointContainer::PACK_ALL);
    }
    const int result = sendMessage(request, response);
    if (result != ERROR_NONE) return result;
    msgToIo(extended ? response.payload.ioex.io : response.payload.io.io, offset, chunk, !write, force);
    offset += step;
  } while (offset < pack_size);
  return ERROR_NONE;
}

void UsbDioDevice::msgToIo(const uint8_t* chunk, size_t offset, size_t length, bool unpack_outputs,
                           bool force) {
  std::unique_lock<std::mutex> lock(m_ioMutex);
  m_io.unpack(chunk, offset, length,
              unpack_outputs ? IoPointContainer::PACK_ALL : IoPointContainer::PACK_INPUTS);
  for (int type : input_side_types) {
    // The size is read again on each pass, because the lock was released for the callback and the
    // list may have been cleared meanwhile.
    for (size_t index = 0; index < m_io.size(type); ++index) {
      const bool changed = m_io.changed(type, index) == 1;
      // A forced report is made with the first chunk only; otherwise an image of several chunks
      // would report every input once per chunk.
      if (!changed && !(force && offset == 0)) continue;
      // Read before the lock is released, so that the callback gets the state belonging to this
      // change.
      const int state = m_io.state(type, index);
      lock.unlock();  // a callback may call the getters
      sendTriggerCallback(type, static_cast<unsigned>(index), state);
      lock.lock();
    }
  }
}

// Runs on the worker, inside a send or a poll. Events update inputs only and leave the host's
// outputs alone. The extended event says where its chunk belongs, the legacy one starts at offset
// 0, and other types are ignored.
void UsbDioDevice::onAsyncMessage(UsbDioMessage& msg) {
  switch (msg.type) {
    case USBDIO_MSG_ERROR:
      sendErrorCallback(msg.status);
      break;
    case USBDIO_MSG_IO_EVENT:
      msgToIo(msg.payload.io.io, 0, USBDIO_IO_LEGACY_BYTES, false, false);
      break;
    case USBDIO_MSG_IOEX_EVENT:
      msgToIo(msg.payload.ioex.io, msg.payload.ioex.offset, USBDIO_IOEX_BYTES, false, false);
      break;
    default:
      break;
  }
}

namespace {
// The device whose callback this thread is running, if any.
thread_local const UsbDioDevice* t_callingBack = nullptr;
}  // namespace

// One report to the application: the callbacks set when it begins, called without the lock so
// that they may call back into the object. Counted, so that a change can wait for the calls that
// began before it. Reports come only from a device's own worker, so they never nest.
class UsbDioDevice::CallbackCall {
 public:
  explicit CallbackCall(UsbDioDevice& device) : m_device(device) {
    // Copying the callbacks and counting the call under one lock leaves no gap: a change made
    // before this is seen here, and one made after it finds the call counted and waits.
    std::lock_guard<std::mutex> lock(device.m_callbackMutex);
    set = {device.m_onTrigger, device.m_onError, device.m_onEvent};
    ++device.m_callsBegun;
    t_callingBack = &device;
  }
  ~CallbackCall() {
    t_callingBack = nullptr;
    std::lock_guard<std::mutex> lock(m_device.m_callbackMutex);
    ++m_device.m_callsEnded;
    m_device.m_callbackEnded.notify_all();
  }
  CallbackCall(const CallbackCall&) = delete;
  CallbackCall& operator=(const CallbackCall&) = delete;

  Callbacks set;

 private:
  UsbDioDevice& m_device;
};

void UsbDioDevice::sendTriggerCallback(int type, unsigned index, int state) {
  // Off while open reads the first states and again once the worker has finished.
  if (!m_allowCallbacks) return;
  const CallbackCall call(*this);
  // The trigger callback knows only plain inputs and gets on or off; the event callback gets every
  // reported type with its raw value.
  if (call.set.trigger && type == IO_INPUT) call.set.trigger(index, state != 0, this);
  if (call.set.event) call.set.event(EVENT_IO, static_cast<IoType>(type), index, state, this);
}

void UsbDioDevice::sendErrorCallback(int error) {
  if (!m_allowCallbacks) return;
  const CallbackCall call(*this);
  // An error belongs to no point, so IO_LAST and index 0 fill those places.
  if (call.set.event) call.set.event(EVENT_ERROR, IO_LAST, 0, error, this);
  if (call.set.error) call.set.error(error, this);
}

// Calls come one at a time from the worker, so the calls that began before now have all ended
// once as many have ended as had begun. Inside a callback the call in flight is the caller's
// own, which cannot end while it waits.
void UsbDioDevice::awaitEarlierCalls(std::unique_lock<std::mutex>& lock) {
  if (t_callingBack == this) return;
  // With 5 calls begun and 4 ended this waits for the fifth. A sixth that starts during the wait
  // already uses the new callback and does not prolong it.
  const uint64_t begun = m_callsBegun;
  m_callbackEnded.wait(lock, [&] { return m_callsEnded >= begun; });
}

// When this returns, the previous function is no longer running, so the caller may release what it
// used. The exception is a change made from inside a callback, where the current call is still on
// the stack. The wait releases the mutex, which lets the running call finish.
void UsbDioDevice::onTrigger(UsbDioTriggerFunc func) {
  std::unique_lock<std::mutex> lock(m_callbackMutex);
  m_onTrigger = func;
  awaitEarlierCalls(lock);
}

void UsbDioDevice::onError(UsbDioErrorFunc func) {
  std::unique_lock<std::mutex> lock(m_callbackMutex);
  m_onError = func;
  awaitEarlierCalls(lock);
}

void UsbDioDevice::onEvent(UsbDioEventFunc func) {
  std::unique_lock<std::mutex> lock(m_callbackMutex);
  m_onEvent = func;
  awaitEarlierCalls(lock);
}

int UsbDioDevice::run() {
  // A device that is already running returns ERROR_NONE here, and one that is not open its error,
  // both without starting a thread.
  if (m_status != ERROR_NOT_RUNNING) return m_status;
  // Assigning to a std::thread that is still joinable would end the process.
  if (m_thread.joinable()) m_thread.join();  // the worker of an earlier run has ended
  m_thread = std::thread([this] { internalRun(); });
  // The worker sets ERROR_NONE when it begins. If it needs longer than the wait, the result is
  // still ERROR_NOT_RUNNING although the worker may start afterwards.
  for (int step = 0; step < run_wait_steps && m_status != ERROR_NONE; ++step)
    std::this_thread::sleep_for(run_wait_step);
  return m_status;
}

bool UsbDioDevice::isCompleted() {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  // Without a running worker the answer is true even if changes are still unsent, so that a caller
  // waiting for completion does not wait forever.
  return !(isRunning() && m_io.needsUpdate());
}

int UsbDioDevice::sendTimeSync() {
  UsbDioMessage request, response;
  SspMessageChannel::messageInit(request);
  request.type = USBDIO_MSG_CONTROL;
  request.payload.control.write = 1;
  request.payload.control.api_opts = api_options;
  request.payload.control.systime = secondsSinceEpoch();
  return sendMessage(request, response);
}

int UsbDioDevice::workerLoop() {
  using clock = std::chrono::steady_clock;
  // Both times start as already due, so the first pass synchronises the clock and refreshes the
  // points at once.
  auto next_refresh = clock::now();
  auto next_time_sync = clock::now();

  // The handler goes in before the first exchange: a message the module sends unasked while
  // that exchange waits for its answer would otherwise be dropped.
  m_sspChannel.onAsyncMessage([this](UsbDioMessage& msg) { onAsyncMessage(msg); });
  // Every input is reported once with its current state.
  int result = updateIoState(true, true);
  if (m_watchdogFlag) {
    // Cleared so that a second run on the same open device does not report the same reset again.
    m_watchdogFlag = false;
    sendErrorCallback(ERROR_WATCHDOG_RESET);
  }

  // A failure of the exchange above is handled in the first pass: refresh and poll are skipped,
  // and the error branch at the end stores and reports it.
  while (m_status == ERROR_NONE) {
    const auto now = clock::now();
    if (now >= next_time_sync) {
      sendTimeSync();  // a module that misses it keeps its own clock
      next_time_sync = now + time_sync_interval;
    }
    bool due;
    int period;
    {
      std::lock_guard<std::mutex> lock(m_ioMutex);
      due = m_io.needsUpdate() || clock::now() >= next_refresh;
      period = m_io.minUpdateTime();
    }
    if (due) {
      // Set before the exchange, so the period counts from its start and the time it takes does
      // not add up.
      next_refresh = clock::now() + std::chrono::milliseconds(period);
      if (result == ERROR_NONE) result = updateIoState(true, false);
    }
    // Also paces the loop: a newly set output may wait about pollInterval before the next pass
    // notices it.
    if (result == ERROR_NONE) result = m_sspChannel.poll(pollInterval);
    if (result != ERROR_NONE) {
      int running = ERROR_NONE;
      m_status.compare_exchange_strong(running, result);  // close's -102 stays
      sendErrorCallback(result);
    }
  }
  return result;
}

int UsbDioDevice::internalRun() {
  // A close that came before this thread got going wins: the worker then never starts.
  int opened = ERROR_NOT_RUNNING;
  // Succeeds only from ERROR_NOT_RUNNING, the state open leaves behind, and is also the signal run
  // waits for.
  if (!m_status.compare_exchange_strong(opened, ERROR_NONE)) return ERROR_NOT_OPEN;
  m_allowCallbacks = true;
  int result;
  try {
    result = workerLoop();
  } catch (...) {
    // An exception leaving the thread function, for instance one thrown by an application
    // callback, would end the process.
    result = ERROR_UNKOWN;
  }
  // Sent while callbacks are still allowed, so the application learns of the end whether an error
  // or close caused it.
  sendErrorCallback(ERROR_NOT_RUNNING);
  m_allowCallbacks = false;
  m_sspChannel.onAsyncMessage(nullptr);
  int current = m_status;
  // After an error the status returns to ERROR_NOT_RUNNING, so run can start a new worker without
  // another open. A failed exchange reloads current, so a close arriving in between is noticed and
  // its ERROR_NOT_OPEN stays.
  while (current != ERROR_NOT_OPEN && !m_status.compare_exchange_weak(current, ERROR_NOT_RUNNING)) {
  }
  return result;
}

// Points

int UsbDioDevice::getNumIo(IoType type) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return static_cast<int>(m_io.size(type));
}

int UsbDioDevice::getIoState(IoType type, unsigned index) {
  if (!m_open) return ERROR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  // Type and index go to the container unchecked, and its result is returned as it is.
  return m_io.state(type, index);
}

int UsbDioDevice::setIoState(IoType type, unsigned index, int value) {
  if (!m_open) return ERROR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  // Changes the image only; the worker sends it when needsUpdate reports it, and isCompleted tells
  // when nothing is pending.
  return m_io.state(type, index, value);
}

int UsbDioDevice::getIoNormalState(IoType type, unsigned index) {
  if (!m_open) return ERROR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_io.inverted(type, index);
}

int UsbDioDevice::setIoNormalState(IoType type, unsigned index, bool invert, int on_time, int off_time) {
  if (!m_open) return ERROR_NOT_OPEN;
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_io.configure(type, index, invert, on_time, off_time);
}

bool UsbDioDevice::isRelay(IoType type, unsigned index) {
  std::lock_guard<std::mutex> lock(m_ioMutex);
  return m_io.isRelay(type, index);
}

/*
 * Turns error codes, trigger flags, point counts and states read from the module into log text,
 * labels and lists of changes, keeping no state of its own. The caller applies the results to
 * windows and the log, so the rules here run without a panel. Names come from one table, and
 * trigger and polled state share one label rule.
 */
#include "UsbDioPanelPlan.h"

#include <cstdio>

#include <usbdio/usbdio_device.h>

namespace {

// Codes that leave a name in the signal log; every other code leaves nothing.
const struct {
  int code;
  const char* name;
} kErrorNames[] = {
    {-1, "ERROR_RESOURCE_BUSY"},           {-2, "ERROR_MESSAGE_SIZE"},
    {-3, "ERROR_MESSAGE_PREAMBLE"},        {-4, "ERROR_MESSAGE_NUM_PARAMS"},
    {-5, "ERROR_MESSAGE_INVALID_PARAM"},   {-7, "ERROR_INDEX_OUT_OF_RANGE"},
    {-8, "ERROR_COMMAND_INVALID"},         {-9, "ERROR_I2C_TIMEOUT"},
    {-10, "ERROR_DIO_HARDWARE"},           {-11, "ERROR_INVALID_VALUE"},
    {-100, "ERROR_NOT_RUNNING"},           {-102, "ERROR_NOT_OPEN"},
    {-103, "ERROR_COMMUNICATION_TIMEOUT"}, {-105, "ERROR_UNKOWN"},
};

}  // namespace

const char* UsbDioErrorName(int code) {
  for (const auto& entry : kErrorNames)
    if (entry.code == code) return entry.name;
  return nullptr;
}

std::string UsbDioErrorEntry(int code, bool withDevice) {
  const char* name = UsbDioErrorName(code);
  // Must precede the std::string built from name, which may not take a null pointer; code -6, for
  // instance, ends here.
  if (!name) return std::string();
  if (!withDevice) return name;
  return std::string(name) + ": " + UsbDioDevice::errorString(code);
}

std::string UsbDioTriggerEntry(int index, bool active) {
  char text[64];
  // The longest result, an 11-character index with "closed", takes 39 characters, so 64 never cuts
  // it.
  std::snprintf(text, sizeof text, "%s: %d - %s", "ID_USBDIO_TRIGGER", index, active ? "open" : "closed");
  return text;
}

bool UsbDioCellShown(int cell, int count) {
  if (cell < 0 || cell >= kUsbDioCellCount) return false;
  // With 8 points cells 0 to 7 show; with 17, cells 0 to 14 show but not 15.
  if (cell == kUsbDioCellCount - 1) return count == kUsbDioCellCount;
  return count > cell;
}

UsbDioInputLabel UsbDioLabelForTrigger(bool active) {
  return active ? UsbDioInputLabel{"Yes", UsbDioInputLabel::Colour::kGreen}
                : UsbDioInputLabel{"No", UsbDioInputLabel::Colour::kRed};
}

std::optional<UsbDioInputLabel> UsbDioLabelForState(int state) {
  if (state < 0) return std::nullopt;
  return UsbDioLabelForTrigger(state == 1);
}

// States 1, 0, -1 against boxes off, off, on give only (0, true): the second agrees and the third
// is an error, so its box is never asked.
std::vector<std::pair<int, bool>> UsbDioOutputChanges(int numOutputs,
                                                      const std::function<int(unsigned)>& state,
                                                      const std::function<bool(int)>& boxValue) {
  std::vector<std::pair<int, bool>> changes;
  for (int i = 0; i < numOutputs && i < kUsbDioCellCount; ++i) {
    const int s = state(static_cast<unsigned>(i));
    if (s < 0) continue;
    const bool on = s == 1;
    if (on != boxValue(i)) changes.emplace_back(i, on);
  }
  return changes;
}

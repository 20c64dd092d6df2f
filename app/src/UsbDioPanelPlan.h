// What the USB I/O panel computes before it touches a window or the module: the signal-log text
// of an error code and of a trigger, which point cells a count shows, the text and colour of an
// input label, and which output check boxes a refresh changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

constexpr int kUsbDioCellCount = 16;  // input labels and output check boxes of the panel

// Name of an error code in the signal log; null for a code without one.
const char* UsbDioErrorName(int code);

// The signal-log entry of an error: "NAME: error text" with a device, "NAME" without one; empty
// for a code without a name (such a code writes nothing).
std::string UsbDioErrorEntry(int code, bool withDevice);

// The signal-log entry of a trigger: "ID_USBDIO_TRIGGER: <index> - open" or "... - closed".
std::string UsbDioTriggerEntry(int index, bool active);

// Whether cell (from 0) shows for a module with count points of its kind: cells 0 to 14 while
// count is above them, the last cell only at exactly 16 points.
bool UsbDioCellShown(int cell, int count);

// The label an input state gives: "Yes" in green for 1, "No" in red for any other state that is
// not negative; none for a negative state (an error), which leaves the label as it is.
struct UsbDioInputLabel {
  enum class Colour { kGreen, kRed };
  const char* text;
  Colour colour;
};
std::optional<UsbDioInputLabel> UsbDioLabelForState(int state);
UsbDioInputLabel UsbDioLabelForTrigger(bool active);

// The check boxes a refresh changes, as (index, new value): for each output below both
// numOutputs and the cell count whose state is not an error and whose truth (state 1) differs
// from the box's value.
std::vector<std::pair<int, bool>> UsbDioOutputChanges(int numOutputs,
                                                      const std::function<int(unsigned)>& state,
                                                      const std::function<bool(int)>& boxValue);

// What the USB I/O panel computes without a window: error and trigger entries of the signal log,
// the cells a point count shows, input label texts and colours, and the output refresh.
#include <gtest/gtest.h>

#include <map>

#include "UsbDioPanelPlan.h"

namespace {

// The same code gives two texts: with a device the name, a colon and an explanation, without one
// the bare name. For -9 that is "ERROR_I2C_TIMEOUT: Timeout on i2c bus" against
// "ERROR_I2C_TIMEOUT". An empty string stands for no entry, and zero, positive codes and codes
// below -105 give it too.
TEST(UsbDioErrorEntry, NamedCodesWithAndWithoutDevice) {
  const struct {
    int code;
    const char* withDevice;
    const char* alone;
  } cases[] = {
      {-1, "ERROR_RESOURCE_BUSY: Device is busy", "ERROR_RESOURCE_BUSY"},
      {-2, "ERROR_MESSAGE_SIZE: Message size invalid", "ERROR_MESSAGE_SIZE"},
      {-3, "ERROR_MESSAGE_PREAMBLE: Message missing preamble", "ERROR_MESSAGE_PREAMBLE"},
      {-4, "ERROR_MESSAGE_NUM_PARAMS: Message parameter count not as expected", "ERROR_MESSAGE_NUM_PARAMS"},
      {-5, "ERROR_MESSAGE_INVALID_PARAM: Message parameter type not as expected",
       "ERROR_MESSAGE_INVALID_PARAM"},
      {-7, "ERROR_INDEX_OUT_OF_RANGE: IO point number outside range", "ERROR_INDEX_OUT_OF_RANGE"},
      {-8, "ERROR_COMMAND_INVALID: Specified command invalid", "ERROR_COMMAND_INVALID"},
      {-9, "ERROR_I2C_TIMEOUT: Timeout on i2c bus", "ERROR_I2C_TIMEOUT"},
      {-10, "ERROR_DIO_HARDWARE: Detected IO expanders does not match expected", "ERROR_DIO_HARDWARE"},
      {-11, "ERROR_INVALID_VALUE: invalid parameter value", "ERROR_INVALID_VALUE"},
      {-100, "ERROR_NOT_RUNNING: API thread has stopped running", "ERROR_NOT_RUNNING"},
      {-102, "ERROR_NOT_OPEN: The device is not open for communication", "ERROR_NOT_OPEN"},
      {-103, "ERROR_COMMUNICATION_TIMEOUT: Communication timeout", "ERROR_COMMUNICATION_TIMEOUT"},
      {-105, "ERROR_UNKOWN: Unknown Error", "ERROR_UNKOWN"},
      // Codes without a name write nothing, with or without a device.
      {-6, "", ""},
      {-12, "", ""},
      {-13, "", ""},
      {-14, "", ""},
      {-101, "", ""},
      {-104, "", ""},
      {0, "", ""},
      {1, "", ""},
      {-106, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsbDioErrorEntry(c.code, true), c.withDevice) << c.code;
    EXPECT_EQ(UsbDioErrorEntry(c.code, false), c.alone) << c.code;
  }
}

// The index is printed as it is given, counted from 0 and not checked against the sixteen cells:
// 16 is one past the last cell and still yields an entry.
TEST(UsbDioTriggerEntry, IndexAndState) {
  EXPECT_EQ(UsbDioTriggerEntry(2, true), "ID_USBDIO_TRIGGER: 2 - open");
  EXPECT_EQ(UsbDioTriggerEntry(2, false), "ID_USBDIO_TRIGGER: 2 - closed");
  EXPECT_EQ(UsbDioTriggerEntry(16, true), "ID_USBDIO_TRIGGER: 16 - open");
}

TEST(UsbDioCellShown, ByCount) {
  const std::map<int, std::vector<int>> shownByCount = {
      {0, {}},
      {8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {15, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      {24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},  // the last cell only at exactly 16
      {-1, {}},
  };
  for (const auto& [count, cells] : shownByCount) {
    std::vector<int> shown;
    // Cells are asked for from 0 but noted from 1, to match the table. With a count of 24, cells 0
    // to 14 pass and give 1 to 15, while cell 15 fails because 24 is not 16.
    for (int cell = 0; cell < kUsbDioCellCount; ++cell)
      if (UsbDioCellShown(cell, count)) shown.push_back(cell + 1);
    EXPECT_EQ(shown, cells) << count << " points";
  }
}

// A polled state can be an error, so its label may be missing; a trigger is just on or off and
// always has one. Only state 1 reads "Yes": 2 counts as inactive, and negative values are error
// codes that must not overwrite the text on show.
TEST(UsbDioInputLabel, StatesAndTriggers) {
  using Colour = UsbDioInputLabel::Colour;
  const struct {
    int state;
    const char* text;  // null: the label stays as it is
    Colour colour;
  } cases[] = {{1, "Yes", Colour::kGreen},
               {0, "No", Colour::kRed},
               {2, "No", Colour::kRed},
               {-1, nullptr, Colour::kRed},
               {-102, nullptr, Colour::kRed}};
  for (const auto& c : cases) {
    const auto label = UsbDioLabelForState(c.state);
    if (!c.text) {
      EXPECT_FALSE(label) << c.state;
      continue;
    }
    // Fatal, because the lines below dereference the label.
    ASSERT_TRUE(label) << c.state;
    EXPECT_STREQ(label->text, c.text);
    EXPECT_EQ(label->colour, c.colour);
  }
  EXPECT_STREQ(UsbDioLabelForTrigger(true).text, "Yes");
  EXPECT_EQ(UsbDioLabelForTrigger(true).colour, Colour::kGreen);
  EXPECT_STREQ(UsbDioLabelForTrigger(false).text, "No");
  EXPECT_EQ(UsbDioLabelForTrigger(false).colour, Colour::kRed);
}

TEST(UsbDioOutputChanges, TwentyOutputsRefreshSixteenBoxesAndSkipErrors) {
  std::vector<unsigned> asked;
  // Even outputs on, output 3 an error, output 5 reads 2 (not on).
  const auto state = [&](unsigned i) {
    // Noting each query shows that outputs 16 to 19 are not even read, which the list of changes
    // alone could not tell.
    asked.push_back(i);
    if (i == 3) return -7;
    if (i == 5) return 2;
    return i % 2 == 0 ? 1 : 0;
  };
  std::vector<bool> boxes(16, false);
  // Box 5 starts ticked so that a reading of 2 has something to clear; on an unticked box it would
  // give no change.
  boxes[5] = true;
  boxes[3] = true;  // an error leaves it ticked
  const auto changes = UsbDioOutputChanges(20, state, [&](int i) { return static_cast<bool>(boxes[i]); });
  EXPECT_EQ(asked.size(), 16u) << "outputs 17 to 20 have no box";
  // Only boxes that differ from their output are listed, in ascending order. Outputs 1, 7, 9, 11,
  // 13 and 15 read 0 over unticked boxes and drop out, as does output 3 with its error.
  const std::vector<std::pair<int, bool>> expected = {
      {0, true}, {2, true}, {4, true}, {5, false}, {6, true}, {8, true}, {10, true}, {12, true}, {14, true}};
  EXPECT_EQ(changes, expected);
  EXPECT_TRUE(UsbDioOutputChanges(0, state, [](int) { return false; }).empty());
}

}  // namespace

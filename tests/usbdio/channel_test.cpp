// The message channel against simulated modules: listing, opening, request and response,
// unsolicited messages, polling and corrupted messages.
#include "sim_fixture.h"

#include "usbdio/ssp_message_channel.h"

#include <chrono>
#include <cstring>

namespace {

// GoogleTest builds a new fixture for each test, so each starts with a channel of its own that has
// not been opened.
class UsbdioChannel : public SimTest {
 protected:
  // The type is set after messageInit so that initialization cannot overwrite it. The message is
  // not finalized here: sendMessage takes it as it is, while a test that uses sendRaw calls
  // finalizeMessage itself.
  UsbDioMessage request(uint8_t type) {
    UsbDioMessage msg;
    SspMessageChannel::messageInit(msg);
    msg.type = type;
    return msg;
  }
  SspMessageChannel channel;
};

// The modules are attached out of order on purpose. Ports compare as numbers, so 1-2 comes before
// 1-10, where a comparison of text would put 1-10 first. B-ON-1.3 leads the new entries despite
// its other product ID, so the order is by port and not by identity.
TEST_F(UsbdioChannel, ListsEveryModuleOnceInPortOrder) {
  attach("C-ON-10", "1-10");
  attach("A-ON-2", "1-2");
  SimModuleConfig other;
  other.serial = "B-ON-1.3";
  other.productId = 0xF306;  // the third identity
  attach(other, "1-1.3");
  auto twice = std::make_shared<SimModule>([] {
    SimModuleConfig c;
    c.serial = "D-TWO-INTERFACES";
    return c;
  }());
  // One module with two interfaces, which must still give a single entry in the list.
  transport.attach(twice, "2-1", 2);

  // listDevices appends to the vector: the entry already there stays, and stays first.
  std::vector<std::string> serials{"KEPT"};
  EXPECT_EQ(SspMessageChannel::listDevices(USBDIO_ID_LIST, serials), ERROR_NONE);
  const std::vector<std::string> expected{"KEPT", "B-ON-1.3", "A-ON-2", "C-ON-10", "D-TWO-INTERFACES"};
  EXPECT_EQ(serials, expected);
}

TEST_F(UsbdioChannel, OpenResults) {
  auto module = attach("SER1");
  EXPECT_EQ(channel.open(USBDIO_ID_LIST, "NOPE"), ERROR_OPEN_FAILED);
  EXPECT_FALSE(channel.isOpen());
  EXPECT_EQ(channel.open(USBDIO_ID_LIST, "SER1"), ERROR_NONE);
  EXPECT_TRUE(channel.isOpen());

  SspMessageChannel second;
  // Even a second channel in the same process is refused while the first holds the module; close()
  // releases it for the next open.
  EXPECT_EQ(second.open(USBDIO_ID_LIST, "SER1"), ERROR_RESOURCE_BUSY);
  channel.close();
  EXPECT_EQ(second.open(USBDIO_ID_LIST, "SER1"), ERROR_NONE);
  second.close();

  // Both channels are closed by now, so the busy result can come only from this flag.
  module->heldElsewhere(true);
  EXPECT_EQ(channel.open(USBDIO_ID_LIST, "SER1"), ERROR_RESOURCE_BUSY);
}

TEST_F(UsbdioChannel, BusyStopsTheIdentityList) {
  // The same serial behind the second identity: busy on the first identity ends the search.
  SimModuleConfig first;
  first.serial = "TWIN";
  auto held = attach(first);
  held->heldElsewhere(true);
  // Copied from the first, so the serial is the same and only the product ID and the port differ.
  SimModuleConfig second = first;
  second.productId = 0xF2F1;
  auto free_twin = attach(second, "1-2");
  // Had the search gone on past the busy module, it would have opened the free twin and returned
  // ERROR_NONE.
  EXPECT_EQ(channel.open(USBDIO_ID_LIST, "TWIN"), ERROR_RESOURCE_BUSY);
  // The low 16 bits, 0xF2F1, are the twin's product ID. Naming that identity alone opens it, which
  // proves that it was free during the call before.
  EXPECT_EQ(channel.open(0x04D8F2F1, "TWIN"), ERROR_NONE);
}

TEST_F(UsbdioChannel, NotOpen) {
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_NOT_OPEN);
  EXPECT_EQ(channel.readMessage(resp, 0), ERROR_NOT_OPEN);
  EXPECT_EQ(channel.poll(0), ERROR_NOT_OPEN);
  EXPECT_EQ(channel.productName(), "");
}

TEST_F(UsbdioChannel, RequestReturnsTheResponseStatus) {
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_NONE);
  EXPECT_EQ(resp.type, USBDIO_MSG_CONTROL);
  EXPECT_STREQ(resp.payload.control.dev_id, "DIO8");
  EXPECT_EQ(channel.productName(), "Movra USB DIO");

  // The exchange itself succeeds here; the error is the status in the module's answer, passed on
  // as the result of sendMessage.
  UsbDioMessage unknown = request(0x33);
  EXPECT_EQ(channel.sendMessage(unknown, resp), ERROR_COMMAND_INVALID);
}

TEST_F(UsbdioChannel, CorruptedAnswersEndTheExchange) {
  struct {
    const char* name;
    SimModule::Corruption kind;
    int result;
  } const cases[] = {
      {"bad key", SimModule::Corruption::BadKey, ERROR_MESSAGE_PREAMBLE},
      {"bad crc", SimModule::Corruption::BadCrc, ERROR_MESSAGE_CRC},
  };
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  for (const auto& c : cases) {
    // Only one message is spoiled, so the second request shows that the channel stays usable
    // without being opened again.
    module->corrupt(c.kind, 1);
    UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
    EXPECT_EQ(channel.sendMessage(req, resp), c.result) << c.name;
    EXPECT_EQ(channel.sendMessage(req, resp), ERROR_NONE) << c.name << ": the next answer is sound";
  }
}

TEST_F(UsbdioChannel, SilentModuleTimesOut) {
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  module->silent(true);
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_COMMUNICATION_TIMEOUT);
  // The time-out is 100 ms; the bound is 5 ms lower to leave room for timer inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(95));
}

TEST_F(UsbdioChannel, UnsolicitedMessageDuringARequestGoesToTheHandler) {
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  std::vector<uint8_t> seen;
  channel.onAsyncMessage([&](UsbDioMessage& msg) { seen.push_back(msg.type); });
  module->setLevel(0, 0);               // queues an event ahead of the answer
  UsbDioMessage stray = request(0x42);  // a type no request has
  SspMessageChannel::finalizeMessage(stray);
  // Both messages are queued before the request is sent, so sendMessage has to read past two
  // others to reach its answer.
  module->sendRaw(stray);
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_NONE);
  EXPECT_EQ(resp.type, USBDIO_MSG_CONTROL);
  // The handler gets them in order of arrival, and the answer to the request is not among them.
  EXPECT_EQ(seen, (std::vector<uint8_t>{USBDIO_MSG_IOEX_EVENT, 0x42}));
}

// The module never falls silent, so a request or a poll that it held would not end while the
// flood lasts. Each ends within seconds of its own time-out (100 ms, 10 ms): the bound is wide,
// since a loaded machine under a sanitizer took over 500 ms for the request.
TEST_F(UsbdioChannel, AFloodOfUnsolicitedMessagesCannotHoldARequest) {
  constexpr auto kEnds = std::chrono::seconds(5);
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  module->silent(true);
  // Silent and flooding together: messages keep coming but none is the answer. A time-out that
  // started again with each message would never run out, so it has to cover the whole exchange.
  module->flood(true);
  size_t handled = 0;
  channel.onAsyncMessage([&](UsbDioMessage&) { ++handled; });
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_COMMUNICATION_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEnds) << "the request";
  // Proves that the flood was really arriving; otherwise the time-out would show no more than a
  // silent module does.
  EXPECT_GT(handled, 0u);

  handled = 0;
  start = std::chrono::steady_clock::now();
  // For a poll, running out of time is the normal end and not an error, unlike for a request.
  EXPECT_EQ(channel.poll(10), ERROR_NONE);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kEnds) << "the poll";
  EXPECT_GT(handled, 0u);
}

TEST_F(UsbdioChannel, PollDispatchesEverythingThatArrived) {
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  std::vector<int> statuses;
  channel.onAsyncMessage([&](UsbDioMessage& msg) { statuses.push_back(msg.status); });
  module->sendError(-9);
  module->sendError(-10);
  // A single call delivers both waiting messages, oldest first.
  EXPECT_EQ(channel.poll(10), ERROR_NONE);
  EXPECT_EQ(statuses, (std::vector<int>{-9, -10}));

  // Set before sendError, since it applies to the next message the module sends. The poll then
  // returns the CRC error instead of ERROR_NONE.
  module->corrupt(SimModule::Corruption::BadCrc, 1);
  module->sendError(-9);
  EXPECT_EQ(channel.poll(10), ERROR_MESSAGE_CRC);
}

TEST_F(UsbdioChannel, UnpluggedModule) {
  auto module = attach("S");
  ASSERT_EQ(channel.open(USBDIO_ID_LIST, "S"), ERROR_NONE);
  module->unplug();
  UsbDioMessage req = request(USBDIO_MSG_CONTROL), resp;
  // The loss of the module is reported as a time-out, the same result as for a silent one, so a
  // caller cannot tell the two apart by this code.
  EXPECT_EQ(channel.sendMessage(req, resp), ERROR_COMMUNICATION_TIMEOUT);
  EXPECT_EQ(channel.readMessage(resp, 10), ERROR_COMMUNICATION_TIMEOUT);
}

}  // namespace

// The HID transport against libusb for real, with the modules emulated by umockdev.
#include "umockdev_bed.h"

#include "usbdio/hid.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>

namespace {

std::shared_ptr<SimModule> makeModule(const std::string& serial)
{
    SimModuleConfig config;
    config.serial = serial;
    return std::make_shared<SimModule>(config);
}

// One testbed per test; libusb's context follows the testbed it was started in, so it ends
// with the test.
class UsbdioHid : public testing::Test {
protected:
    void TearDown() override { hid_exit(); }
    UmockdevBed bed;
};

TEST_F(UsbdioHid, EnumeratesEmulatedModule)
{
    bed.add(makeModule("AB123"), 1, "2", 5);
    hid_device_info* devs = hid_enumerate(0x04D8, 0xF713);
    ASSERT_NE(devs, nullptr);
    EXPECT_STREQ(devs->path, "0001:0005:00");
    ASSERT_NE(devs->serial_number, nullptr);
    EXPECT_STREQ(devs->serial_number, L"AB123");
    ASSERT_NE(devs->usb_path, nullptr);
    EXPECT_STREQ(devs->usb_path, "1-2");
    EXPECT_EQ(devs->next, nullptr);
    hid_free_enumeration(devs);
}

TEST_F(UsbdioHid, OpensWritesAndReads)
{
    auto module = makeModule("AB124");
    bed.add(module, 1, "3", 6);
    int err = 99;
    hid_device* dev = hid_open(0x04D8, 0xF713, L"AB124", &err);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(err, 0);
    unsigned char report[65] = {0};
    UsbDioMessage* msg = reinterpret_cast<UsbDioMessage*>(report + 1);
    msg->key = USBDIO_MSG_KEY;
    msg->type = USBDIO_MSG_CONTROL;
    msg->crc = usbDioMessageCrc(*msg);
    EXPECT_EQ(hid_write(dev, report, sizeof(report)), 65);
    unsigned char in[64];
    EXPECT_EQ(hid_read_timeout(dev, in, sizeof(in), 1000), 64);
    EXPECT_EQ(in[1], USBDIO_MSG_CONTROL);
    hid_close(dev);
}

}  // namespace

// The code download end to end: the test image library built with the tree goes through
// DownLoadDspCode, the driver's request path and the simulated bus into the DSP of every chip
// family, and the simulated firmware's record of what arrived in its memory equals the plain
// sections the builder started from; the DSP then runs the downloaded program.
//
// The DSP nodes are the simulation's device nodes reached through this executable's ioctl(),
// which plays the node layer of libketrasim.so for "/dev/ketra%d": it maps each node's
// descriptor to the simulated driver and tells the node's firmware which download sections the
// driver accepted, so that the firmware can list what reached its memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "DspImageBuilder.h"
#include "LibraryDescription.h"
#include "ketra_ioctl.h"
#include "ketra_msg.h"
#include "ketrasim/ketrasim.h"
#include "ketrasim_firmware.h"
#include "marvane/DriverRequest.h"
#include "marvane/DspImage.h"
#include "marvane/SdkLog.h"

namespace {

constexpr int kNodes = 5;
int g_nodeFd[kNodes] = {-1, -1, -1, -1, -1};

int NodeOf(int fd) {
  for (int node = 0; node < kNodes; ++node) {
    if (g_nodeFd[node] == fd && fd >= 0) return node;
  }
  return -1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void* argument = va_arg(args, void*);
  va_end(args);
  const int node = NodeOf(fd);
  if (node < 0) return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
  const long result = ketrasim_ioctl(node, static_cast<unsigned int>(request), argument);
  const auto* irp = static_cast<const S_IRP*>(argument);
  if (result == 0 && request == KETRA_SDK_CODE(IOCTL_DOWNLOAD_DSP) && irp->retSize == 8 && irp->inSize >= 8) {
    uint32_t head[2];
    memcpy(head, irp->inBuffer, sizeof head);
    const uint32_t accepted = (irp->inSize < KETRA_MAX_DOWNLOAD ? irp->inSize : KETRA_MAX_DOWNLOAD) - 8;
    ketrasim::FirmwareOfNode(node)->NoteDownload(head[1], accepted);
  }
  if (result < 0) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return static_cast<int>(result);
}

namespace {

class DownloadSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ketrasim_config config{};
    for (uint32_t id :
         {KETRASIM_ID_DM642, KETRASIM_ID_DM648, KETRASIM_ID_VS2801, KETRASIM_ID_HI3511, KETRASIM_ID_HI3520}) {
      ketrasim_board_config& board = config.board[config.board_count++];
      ketrasim_board_defaults(&board, id);
      board.dsps = 1;
      board.channels = 4;
    }
    ketrasim_set_firmware(ketrasim::FirmwareOps());
    ASSERT_EQ(ketrasim_start_config(&config), kNodes);
    for (int node = 0; node < kNodes; ++node) {
      ASSERT_EQ(ketrasim_open(node), 0);
      g_nodeFd[node] = open("/dev/null", O_RDWR);
    }
  }
  static void TearDownTestSuite() {
    for (int node = 0; node < kNodes; ++node) {
      ketrasim_release(node);
      close(g_nodeFd[node]);
      g_nodeFd[node] = -1;
    }
    ketrasim_stop();
  }
  void SetUp() override {
    SetSdkLogDirectory(".");
    OpenSdkLog();
    std::ifstream built(VX_TEST_DSPIMG, std::ios::binary);
    std::ofstream("DSPIMG.LIB", std::ios::binary) << built.rdbuf();
    std::ifstream description(VX_TEST_DSPIMG_DESCRIPTION);
    std::stringstream text;
    text << description.rdbuf();
    plan_ = dspimg::ParseDescription(text.str(), ".");
  }
  void TearDown() override {
    CloseSdkLog();
    unlink("ketra_sdka.log");
    unlink("ketra_sdkb.log");
    unlink("DSPIMG.LIB");
  }
  // The chip type the driver reports for the node (word 2 of its version reply).
  static uint32_t ChipTypeOf(int node) {
    const uint32_t query[4] = {0x02110920, 0, 3, 0};
    uint32_t reply[32] = {};
    EXPECT_EQ(SendDriverRequest(g_nodeFd[node], IOCTL_GET_WDM_VER, query, sizeof query, reply, sizeof reply,
                                nullptr),
              0);
    return reply[2];
  }
  static DspRecord RecordOf(int node, uint32_t chipType) {
    DspRecord record;
    memset(&record, 0, sizeof record);
    record.fd = g_nodeFd[node];
    record.chipType = chipType;
    return record;
  }
  static bool WaitRunning(int node) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      uint32_t state[2] = {};
      if (SendDriverRequest(g_nodeFd[node], IOCTL_GET_DSP_STATE, nullptr, 0, state, sizeof state, nullptr) ==
              0 &&
          state[0] == DSP_ST_RUNNING) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const dspimg::ImagePlan* ImageFor(uint32_t chipType) const {
    for (const dspimg::ImagePlan& image : plan_.images) {
      for (uint32_t chip : image.chipTypes) {
        if (chip == chipType) return &image;
      }
    }
    return nullptr;
  }
  dspimg::LibraryPlan plan_;
};

TEST_F(DownloadSimTest, EveryFamilyReceivesThePlainSectionsAndRuns) {
  for (int node = 0; node < kNodes; ++node) {
    SCOPED_TRACE("node " + std::to_string(node));
    const uint32_t chipType = ChipTypeOf(node);
    const dspimg::ImagePlan* image = ImageFor(chipType);
    ASSERT_NE(image, nullptr) << "chip type " << chipType;
    ASSERT_EQ(SendDriverRequest(g_nodeFd[node], IOCTL_RESET_DSP, nullptr, 0, nullptr, 0, nullptr), 0);

    uint32_t version = 0;
    ASSERT_EQ(DownLoadDspCode(RecordOf(node, chipType), &version), 0);
    EXPECT_EQ(version, plan_.version);

    // What arrived in the DSP's memory, section by section, is the builder's plain text.
    const std::vector<dspimg::Section> expected = dspimg::ExpectedSections(*image);
    const std::vector<ketrasim::DownloadedSection> received = ketrasim::FirmwareOfNode(node)->Downloads();
    ASSERT_EQ(received.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(received[i].address, expected[i].address) << "section " << i;
      EXPECT_EQ(received[i].bytes, expected[i].data) << "section " << i;
    }

    ASSERT_EQ(SendDriverRequest(g_nodeFd[node], IOCTL_INT_TO_DSP, nullptr, 0, nullptr, 0, nullptr), 0);
    EXPECT_TRUE(WaitRunning(node)) << "the downloaded program runs";
  }
}

}  // namespace

#include "play.h"

#include "callback.h"
#include "data.h"
#include "display.h"
#include "objdump.h"
#include "playmanage.h"
#include "plcallback.h"
#include "segvguard.h"
#include "vxzorplay.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

static_assert(sizeof(FRAME_TIME) == sizeof(DEC_FRAME_TIME), "the decoder writes FRAME_TIME");

namespace {

constexpr auto kIdleSleep = std::chrono::milliseconds(10);

// What the decoder is told of the bytes it is written: a file's format scan knows them, so that
// damage in a file of frames is never taken for a packet head. A stream's are left to it.
int DecoderLayout(const CVXAVData& data) {
  if (data.GetDataOpenMode() != OPEN_MODE_FILE) return DEC_LAYOUT_UNKNOWN;
  switch (data.GetFileFormat()) {
    case FILE_FORMAT_SH:
      return DEC_LAYOUT_PACKETS;
    case FILE_FORMAT_NEW:
    case FILE_FORMAT_OLD:
    case FILE_FORMAT_VXSTD:
    case FILE_FORMAT_AVSISTD:
      return DEC_LAYOUT_FRAMES;
    default:
      return DEC_LAYOUT_UNKNOWN;
  }
}

// The port whose play thread this is, or whose decoded output this thread is handing on; -1
// on every other thread.
thread_local long t_ownPort = -1;

}  // namespace

long CVXPlay::OwnPort() { return t_ownPort; }

CVXPlay::CVXPlay(long port, CVXAVData* data, CDisplay* display)
    : m_nPort(port), m_pReadBuffer(new uint8_t[kReadBufferSize]()), m_pData(data), m_pDisplay(display) {
  m_openParam.nChannel = -1;
}

CVXPlay::~CVXPlay() = default;

int CVXPlay::NormalRate() const {
  const uint32_t rate = m_pData ? m_pData->GetFrameRate() : 0;
  return rate > 0 ? static_cast<int>(rate) : SPEED[kNormalSpeedIndex];
}

void CVXPlay::SetOutput(int on) { dec_ctrl(m_hDecoder, DEC_CTRL_OUTPUT, &on); }

int CVXPlay::Start(tagRect rect) {
  if (!m_pData) {
    SetLastError(STRELL_ERR_NO_PORT);
    return 0;
  }
  const int state = m_nPlayState;
  if (state == PLAY_STATE_PLAY || state == PLAY_STATE_JUMP || m_bPaused || m_bStep) {
    // Resume: normal speed, output on; a paused decoder stays paused until Pause(0).
    m_nPlayState = PLAY_STATE_PLAY;
    m_nSpeedIndex = kNormalSpeedIndex;
    dec_change_rate(m_hDecoder, NormalRate());
    SetOutput(1);
    if (m_bStep) {
      // Leaving step mode starts the decoder, so the port plays and is no longer paused: the
      // end of the file is reported again.
      m_bStep = 0;
      m_bPaused = 0;
      dec_start(m_hDecoder);
    }
    return 1;
  }

  if (m_pDisplay->Init(rect) != 0) return 0;
  if (!m_hDecoder) {
    m_openParam.nPort = static_cast<int32_t>(m_nPort);
    m_openParam.pCallback = &CVXPlay::dec_cb;
    m_openParam.nBufferCount = m_nImgBufCount;
    // Pictures come as the decoder holds them; a copy is made only where one block is needed.
    m_openParam.nPlanes = 1;
    if (m_pData->GetDataOpenMode() == OPEN_MODE_FILE)
      m_openParam.nSourceMode = 0;
    else if (m_pData->GetDataOpenMode() == OPEN_MODE_STREAM)
      m_openParam.nSourceMode = m_dwStreamMode ? 1 : 2;
    m_openParam.nBothToCallback = m_pDisplay->GetDecType() == 3 ? 1 : 0;
    m_openParam.nChannel = m_pData->GetChannel();
    m_openParam.nLayout = DecoderLayout(*m_pData);
    int handle = 0;
    if (dec_open(&m_openParam, &handle) < 0) {
      SetLastError(STRELL_ERR_DECODER);
      m_pDisplay->Close();  // the window this start opened
      return 0;
    }
    m_hDecoder = handle;
  }
  if (dec_start(m_hDecoder) < 0) {
    SetLastError(STRELL_ERR_DECODER);
    m_pDisplay->Close();
    return 0;
  }
  if (m_pData->GetDataOpenMode() == OPEN_MODE_FILE) {
    // The decoder's clock starts at the file's start time.
    struct tm cal = VxTimeToTm(m_pData->GetBaseTime());
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_s(&local, &now);
    cal.tm_isdst = local.tm_isdst;
    int32_t base = static_cast<int32_t>(LocalMkTime(&cal));
    dec_ctrl(m_hDecoder, DEC_CTRL_BASE_TIME, &base);
  }
  m_pData->ReOpen();
  m_nPlayState = PLAY_STATE_PLAY;
  m_bEndArmed = 1;
  if (pthread_create(&m_thread, nullptr, &CVXPlay::ThreadProc, this) != 0) {
    // Without a play thread nothing would ever be read: undo the start.
    m_nPlayState = PLAY_STATE_STOP;
    dec_stop(m_hDecoder);
    dec_close(m_hDecoder);
    m_hDecoder = 0;
    m_pDisplay->Close();
    return 0;
  }
  m_bThread = true;
  return 1;
}

int CVXPlay::Stop() {
  if (!m_hDecoder) return 0;
  m_nPlayState = PLAY_STATE_STOP;
  // Output off lets the decoder drain its queue at once, so no dec_write stays waiting.
  SetOutput(0);
  dec_reset(m_hDecoder, DEC_RESET_INPUT);
  if (m_bThread) {
    pthread_join(m_thread, nullptr);
    m_bThread = false;
  }
  {
    std::unique_lock<std::shared_mutex> g(m_decoderUse);
    dec_stop(m_hDecoder);
    dec_close(m_hDecoder);
    m_hDecoder = 0;
  }
  m_pDisplay->Close();
  m_bStep = 0;
  m_bPaused = 0;
  m_nSpeedIndex = kNormalSpeedIndex;
  m_nJumpTarget = -1;
  return 1;
}

int CVXPlay::Pause(unsigned long pause) {
  if (!m_hDecoder) return 0;
  if (pause) {
    dec_pause(m_hDecoder);
    m_bPaused = 1;
  } else {
    if (!m_bStep) dec_start(m_hDecoder);
    m_bPaused = 0;
  }
  return 1;
}

int CVXPlay::PlayFast() {
  if (!m_hDecoder || m_nSpeedIndex == kMaxSpeedIndex) return 0;
  dec_change_rate(m_hDecoder, RateAt(++m_nSpeedIndex));
  return 1;
}

int CVXPlay::PlaySlow() {
  if (!m_hDecoder || m_nSpeedIndex == 0) return 0;
  dec_change_rate(m_hDecoder, RateAt(--m_nSpeedIndex));
  return 1;
}

int CVXPlay::PlayOnebyone() {
  if (!m_hDecoder) return 0;
  m_nSpeedIndex = 0;
  m_bStep = 1;
  dec_step_go(m_hDecoder);
  return 1;
}

int CVXPlay::PlayBackOne() {
  const int current = m_pDisplay->GetCurFrameNum();
  if (current <= 0) return 0;
  dec_pause(m_hDecoder);
  m_nSpeedIndex = 0;
  m_bStep = 1;
  SetCurrentFrameNum(static_cast<unsigned long>(current - 1));
  return 1;
}

int CVXPlay::SetCurrentFrameNum(unsigned long frame) {
  const int state = m_nPlayState;
  if (!m_pData || state == PLAY_STATE_INIT || state == PLAY_STATE_STOP || !m_pData->IsIndexCreated() ||
      frame >= m_pData->GetTotalFrames())
    return 0;
  {
    std::lock_guard<std::mutex> g(m_jumpLock);
    m_nJumpTarget = static_cast<int>(frame);
    DropInputForJump();
  }
  m_pDisplay->SetCurFrameNum(static_cast<int>(frame));
  return 1;
}

void CVXPlay::DropInputForJump() {
  // The play thread marks itself writing before it looks at the jump target, and this thread
  // sets the target before it looks at the mark: either the play thread sees the target and
  // does not write, or this thread sees it writing and releases it until it has left. A paused
  // decoder would otherwise hold a writer with data from before the jump for good. The jump
  // itself cannot start meanwhile: it waits for m_jumpLock.
  constexpr int kMaxWaits = 2000;  // 2 s
  for (int i = 0; i < kMaxWaits; ++i) {
    dec_reset(m_hDecoder, DEC_RESET_INPUT);
    if (!m_bWriting) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

int CVXPlay::SetPlayPos(float pos) {
  if (m_pData->HasFrameIndex()) {
    const uint32_t total = m_pData->GetTotalFrames();
    uint32_t frame = static_cast<uint32_t>(static_cast<double>(total) * pos);
    if (frame < 1)
      frame = 0;
    else if (frame >= total)
      frame = total - 1;
    return SetCurrentFrameNum(frame);
  }
  dec_reset(m_hDecoder, DEC_RESET_INPUT);
  m_pDisplay->ResetCurFrames();
  if (pos == 0.0f) m_pDisplay->ResetPlayedFrames();
  return m_pData->SetPos(pos);
}

float CVXPlay::GetPlayPos() {
  const uint32_t total = m_pData->GetTotalFrames();
  if (m_pData->IsIndexCreated() && total > 0) {
    const int current = m_pDisplay->GetCurFrameNum();
    return current < 0 ? 0.0f : static_cast<float>(current + 1) / static_cast<float>(total);
  }
  return m_pData->GetPos();
}

int CVXPlay::SetPlayTimeEx(unsigned long ms) {
  if (m_pData->GetDataOpenMode() == OPEN_MODE_STREAM) {
    dec_ctrl(m_hDecoder, DEC_CTRL_SEEK_TIME, &ms);
    return 1;
  }
  const uint32_t target = static_cast<uint32_t>(ms);
  if (m_pData->HasFrameIndex()) {
    FRAME_POS key{}, next{};
    if (!m_pData->GetKeyFramePos(target, KEYFRAME_BY_TIME, &key)) return 0;
    uint64_t frame = key.dwFrameNum;
    if (m_pData->GetNextKeyFramePos(target, KEYFRAME_BY_TIME, &next) && next.dwFrameTime > key.dwFrameTime &&
        next.dwFrameNum > key.dwFrameNum) {
      // Interpolated by time between the two key frames, in 64 bits.
      frame += uint64_t{next.dwFrameNum - key.dwFrameNum} * (target - key.dwFrameTime) /
               (next.dwFrameTime - key.dwFrameTime);
    }
    return SetCurrentFrameNum(static_cast<unsigned long>(frame));
  }
  const uint32_t seconds = m_pData->GetFileTotalTime();
  if (seconds == 0) return 0;
  m_pData->SetPos(static_cast<float>(static_cast<double>(ms) / (seconds * 1000.0)));
  return 1;
}

uint32_t CVXPlay::GetPlayedTime() {
  if (m_pData->HasFrameIndex())
    return m_pData->GetPlayedTime(static_cast<uint32_t>(m_pDisplay->GetCurFrameNum() + 1));
  return m_hDecoder ? static_cast<uint32_t>(dec_ctrl(m_hDecoder, DEC_CTRL_PLAYED_SECONDS, nullptr)) : 0;
}

uint32_t CVXPlay::GetPlayedTimeEX() {
  if (m_pData->HasFrameIndex())
    return m_pData->GetPlayedTimeEx(static_cast<uint32_t>(m_pDisplay->GetCurFrameNum() + 1));
  return m_hDecoder ? static_cast<uint32_t>(dec_ctrl(m_hDecoder, DEC_CTRL_PLAYED_MS, nullptr)) : 0;
}

int CVXPlay::GetPlayedFrames() const { return m_pDisplay ? m_pDisplay->GetPlayedFrames() : 0; }
int CVXPlay::GetCurFrameNum() const { return m_pDisplay ? m_pDisplay->GetCurFrameNum() : 0; }
uint32_t CVXPlay::GetFileTotalFrames() const { return m_pData ? m_pData->GetTotalFrames() : 0; }
uint32_t CVXPlay::GetFileTime() const { return m_pData ? m_pData->GetFileTotalTime() : 0; }

int CVXPlay::GetFrameRate() {
  int rate = 0;
  if (m_hDecoder) dec_ctrl(m_hDecoder, DEC_CTRL_FRAME_RATE, &rate);
  return rate;
}

int CVXPlay::GetPictureSize(long* width, long* height) {
  if (!m_pDisplay) return 0;
  *width = m_pDisplay->GetPicWidth();
  *height = m_pDisplay->GetPicHeight();
  return 1;
}

int CVXPlay::GetOSDTime(FRAME_TIME* time) {
  return m_hDecoder ? dec_ctrl(m_hDecoder, DEC_CTRL_FRAME_TIME, time) : 0;
}

int CVXPlay::GetLastFrame(DEC_PICTURE* picture) {
  std::shared_lock<std::shared_mutex> g(m_decoderUse);
  return m_hDecoder && dec_ctrl(m_hDecoder, DEC_CTRL_LAST_PICTURE, picture) == 1 ? 1 : 0;
}

int CVXPlay::SetDecCtrlMode(int mode) {
  if (!m_hDecoder) return 0;
  dec_ctrl(m_hDecoder, DEC_CTRL_MODE, &mode);
  return 1;
}

int CVXPlay::SetDecAudio(int on) {
  if (!m_hDecoder) return 0;
  m_nAudio = on;
  dec_ctrl(m_hDecoder, DEC_CTRL_AUDIO, &on);
  return 1;
}

int CVXPlay::SetDecCBType(unsigned long type) {
  return m_pDisplay->SetDecCBType(static_cast<uint32_t>(type));
}

int CVXPlay::InputData(const uint8_t* data, unsigned long len) {
  return m_nPlayState == PLAY_STATE_PLAY && m_pData && m_pData->InputData(data, len) == 0 ? 1 : 0;
}

int CVXPlay::InputVideoData(const uint8_t* data, unsigned long len) {
  {
    std::shared_lock<std::shared_mutex> g(m_decoderUse);
    const int handle = m_hDecoder;
    if (!handle) return 0;
    if (m_nInputKind.exchange(kInputVideo) == kInputAudio) dec_reset(handle, DEC_RESET_DECODER);
    int on = 1;
    dec_ctrl(handle, DEC_CTRL_AUDIO, nullptr);
    dec_ctrl(handle, DEC_CTRL_VIDEO, &on);
  }
  return InputData(data, len);
}

int CVXPlay::InputAudioData(const uint8_t* data, unsigned long len) {
  {
    std::shared_lock<std::shared_mutex> g(m_decoderUse);
    const int handle = m_hDecoder;
    if (!handle) return 0;
    m_nInputKind = kInputAudio;
    dec_ctrl(handle, DEC_CTRL_VIDEO, nullptr);
    if (m_nAudio) {
      int on = 1;
      dec_ctrl(handle, DEC_CTRL_AUDIO, &on);
    }
  }
  return InputData(data, len);
}

uint32_t CVXPlay::GetSourceBufferRemain() { return m_pData ? m_pData->GetBufferRemain() : 0; }

int CVXPlay::ResetBufferRemain() {
  if (!m_pData || m_pData->GetDataOpenMode() != OPEN_MODE_STREAM || !m_hDecoder) return 0;
  m_pData->ResetRemainData();
  dec_reset(m_hDecoder, DEC_RESET_INPUT);
  m_nPending = 0;
  return 1;
}

int CVXPlay::SetStreamMode(unsigned long mode) {
  m_dwStreamMode = mode;
  return 1;
}

long CVXPlay::GetStreamMode() const {
  return m_pData && m_pData->GetDataOpenMode() == OPEN_MODE_STREAM ? static_cast<long>(m_dwStreamMode) : -1;
}

int CVXPlay::SetImgBufCount(int count) {
  if (count < 0) return 0;
  m_nImgBufCount = count;
  return 1;
}

int CVXPlay::SetColor(unsigned long, int brightness, int contrast, int saturation, int hue) {
  if (!m_hDecoder) return 0;
  m_nBrightness = brightness * 4 - 256;
  m_nContrast = contrast * 2;
  m_nSaturation = saturation;
  m_nHue = hue * 45 / 16 - 180;
  return 1;
}

int CVXPlay::GetColor(unsigned long, int* brightness, int* contrast, int* saturation, int* hue) {
  *brightness = (m_nBrightness + 256) / 4;
  *contrast = m_nContrast / 2;
  *saturation = m_nSaturation;
  *hue = (m_nHue * 16 + 2880) / 45;
  return 1;
}

int CVXPlay::precess(uint8_t*, int width, int height) {
  if (width == kCropW && height == kCropDeliveredH) height = kCropH;
  if (width == m_pDisplay->GetPicWidth() && height == m_pDisplay->GetPicHeight()) return 0;
  m_pDisplay->SetWidthHeight(width, height);
  if (CCallback* cb = g_cVXPlayManage.Callback(m_nPort))
    if (cb->GetCBStatus(CB_ENCCHANGE)) cb->ProcessEncChange();
  return 0;
}

int CVXPlay::dec_cb(int port, uint8_t* data, unsigned len, int type, int a, int b, void*) {
  if (!CVXPLAY_MANAGE::ValidPort(port)) return 0;
  // The user's callbacks below run on this thread as the port's own.
  const long outer = t_ownPort;
  t_ownPort = port;
  struct Restore {
    long port;
    ~Restore() { t_ownPort = port; }
  } restore{outer};
  ++g_dwThreadIndex[port][2];
  if (g_bDecCBR[port]) return 1;  // the tool asked to drop this port's output
  CVXPlay* play = g_cVXPlayManage.Play(port);
  CDisplay* display = g_cVXPlayManage.Display(port);
  if (!play || !display) return 0;
  if (type == DEC_OUT_VIDEO_PLANES) {
    const auto* planes = reinterpret_cast<const DEC_PLANES*>(data);
    // A picture larger than the display can hold counts as an empty one.
    if (data && len >= sizeof(DEC_PLANES) && a > 0 && b > 0 && static_cast<uint32_t>(a) <= kPictureMaxW &&
        static_cast<uint32_t>(b) <= kPictureMaxH && planes->plane[0] && planes->plane[1] && planes->plane[2] &&
        planes->stride[0] >= a && planes->stride[1] >= a / 2 && planes->stride[2] >= a / 2) {
      play->precess(planes->plane[0], a, b);
      display->ReciveYUV(port, planes->plane[0], planes->plane[1], planes->plane[2], a, b, 1, planes->stride);
    } else {
      display->ReciveYUV(port, nullptr, nullptr, nullptr, 0, 0, 1);
    }
    return 1;
  }
  if (type == DEC_OUT_AUDIO) {
    if (play->GetSpeedIndex() != kNormalSpeedIndex) return 0;
    if (data && len) display->RecivePCM(port, data, static_cast<int>(len), a, b);
    return 1;
  }
  return 0;
}

void* CVXPlay::ThreadProc(void* engine) {
  auto* self = static_cast<CVXPlay*>(engine);
  t_ownPort = self->m_nPort;
  if (!RunGuarded([self] { self->PlayProc(); })) LogError("VXPlay::PlayProc exception");
  return nullptr;
}

void CVXPlay::ThreadProcFileEnd(long port) {
  if (CCallback* cb = g_cVXPlayManage.Callback(port)) cb->ProcessFileEnd();
  g_cVXPlayManage.m_nFileEndThreads.fetch_sub(1, std::memory_order_release);
}

void CVXPlay::PlayProc() {
  while (m_nPlayState != PLAY_STATE_STOP) {
    ++g_dwThreadIndex[m_nPort][1];
    if (m_nJumpTarget >= 0) {
      // Decode from the key frame before the target up to the target with the output off.
      GuardedLock g(m_jumpLock);
      int target = m_nJumpTarget.exchange(-1);
      if (const uint32_t key = m_pData->SetCurrentFrameNum(static_cast<uint32_t>(target)))
        target = static_cast<int>(key);
      FRAME_POS key{};
      m_nJumpKey = m_pData->GetKeyFramePos(static_cast<uint32_t>(target), KEYFRAME_BY_FRAME, &key)
                       ? static_cast<int>(key.dwFrameNum)
                       : -1;
      const int64_t end = m_pData->GetFrameEndPos(static_cast<uint32_t>(target));
      m_pData->SetEndPos(end > 0 ? static_cast<uint32_t>(end) : 0);
      dec_pause(m_hDecoder);
      dec_reset(m_hDecoder, DEC_RESET_DECODER);
      m_pDisplay->SetCurFrameNum(target);
      if (m_nPlayState == PLAY_STATE_STOP) continue;
      m_nJumpFrame = target;
      m_nPlayState = PLAY_STATE_JUMP;
      SetOutput(0);
    }
    int pending = m_nPending;
    if (pending == 0) pending = GetAVData();
    if (pending <= 0) {
      m_nPending = 0;
      continue;
    }
    m_nPending = pending;
    const int state = m_nPlayState;
    m_bWriting = true;
    // Bytes read before a jump was requested are not written; the jump starts next pass.
    // A stream reset meanwhile has dropped them too.
    if (m_nJumpTarget < 0 && m_nPending && m_hDecoder && state != PLAY_STATE_STOP && state != PLAY_STATE_INIT)
      dec_write(m_hDecoder, m_pReadBuffer.get(), pending, 0);
    m_bWriting = false;
    m_nPending = 0;
    m_bEndArmed = 1;
  }
}

void CVXPlay::FinishJump() {
  auto* picture = reinterpret_cast<DEC_PICTURE*>(m_pDisplay->PictureBuffer());
  dec_ctrl(m_hDecoder, DEC_CTRL_CUR_PICTURE, picture);
  const uint32_t w = picture->dwWidth, h = picture->dwHeight;
  if (!(w && h) && JumpFromEarlierKey()) return;
  if (w && h && w <= kPictureMaxW && h <= kPictureMaxH) {
    uint8_t* y = picture->byPlanes;
    const size_t luma = size_t{w} * h;
    precess(y, static_cast<int>(w), static_cast<int>(h));
    // The shown picture is the target, whatever the decoder delivered meanwhile.
    m_pDisplay->SetCurFrameNum(m_nJumpFrame);
    m_pDisplay->ReciveYUV(static_cast<int>(m_nPort), y, y + luma, y + luma * 5 / 4, static_cast<int>(w),
                          static_cast<int>(h), 0);
  }
  int jumping = PLAY_STATE_JUMP;
  m_nPlayState.compare_exchange_strong(jumping, PLAY_STATE_PLAY);
  SetOutput(1);
  if (!m_bPaused && !m_bStep) dec_start(m_hDecoder);
}

bool CVXPlay::JumpFromEarlierKey() {
  const int key = m_nJumpKey;
  m_nJumpKey = -1;
  FRAME_POS earlier{};
  if (key <= 0 || !m_pData->GetKeyFramePos(static_cast<uint32_t>(key - 1), KEYFRAME_BY_FRAME, &earlier))
    return false;
  // The read position goes to the key frame of the frame before; the end stays after the target.
  m_pData->SetCurrentFrameNum(static_cast<uint32_t>(key - 1));
  dec_reset(m_hDecoder, DEC_RESET_DECODER);
  return true;
}

int CVXPlay::GetAVData() {
  const int state = m_nPlayState;
  if (state == PLAY_STATE_PLAY) {
    const int n = m_pData->Read(m_pReadBuffer.get(), kReadBufferSize);
    if (n > 0) return n;
    std::this_thread::sleep_for(kIdleSleep);
    if (m_pData->GetDataOpenMode() != OPEN_MODE_FILE) return 0;
    // The file is read to its end (for now: it may still be written): the decoder shows what it
    // keeps back for reordering, paused or stepping too, as the pictures are asked for.
    dec_write(m_hDecoder, nullptr, 0, 0);
    if (m_bPaused || m_bStep) return 0;
    int held = 0;
    dec_ctrl(m_hDecoder, DEC_CTRL_HELD_FRAMES, &held);
    if (held > 1) return 0;
    CCallback* cb = g_cVXPlayManage.Callback(m_nPort);
    if (m_bEndArmed && cb && cb->GetCBStatus(CB_FILEEND)) {
      m_bEndArmed = 0;
      g_cVXPlayManage.m_nFileEndThreads.fetch_add(1, std::memory_order_relaxed);
      std::thread(&CVXPlay::ThreadProcFileEnd, m_nPort).detach();
    }
    return 0;
  }
  if (state == PLAY_STATE_JUMP) {
    const int n = m_pData->ReadOneFrame(m_pReadBuffer.get());
    if (n > 0) return n;
    FinishJump();
  }
  return 0;
}

void CVXPlay::Dump(uint8_t* out) const {
  DumpWriter w(out, kPlayDumpLen);
  w.I32(0, static_cast<int32_t>(m_nPort));
  w.I32(4, m_nPlayState);
  w.U32(8, static_cast<uint32_t>(m_dwStreamMode));
  w.I32(12, m_nJumpTarget);
  w.I32(16, m_nJumpFrame);
  w.I32(20, m_nAudio);
  w.I32(24, m_nInputKind);
  w.I32(28, m_bStep);
  w.I32(32, m_nImgBufCount);
  w.I32(36, m_hDecoder);
  w.I32(40, m_nPending);
  w.Ptr(44, m_pReadBuffer.get());
  w.Ptr(48, m_pData);
  w.I32(52, m_nBrightness);
  w.I32(56, m_nContrast);
  w.I32(60, m_nSaturation);
  w.I32(64, m_nHue);
  w.I32(68, m_bThread ? 1 : 0);
  w.I32(72, m_bEndArmed);
  w.I32(76, m_nSpeedIndex);
  w.Ptr(80, m_pDisplay);
  w.I32(84, m_bPaused);
  w.I32(88, m_bWriting ? 1 : 0);
}

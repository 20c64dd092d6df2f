// Exported functions that show or fetch a channel's pictures and put content into them: live
// preview, the image stream, raw and JPEG pictures, OSD text, the logo and privacy masks.
#include <cstring>
#include <memory>
#include <new>

#include "marvane/ApiCall.h"
#include "marvane/ChannelControl.h"
#include "marvane/DeviceManager.h"
#include "marvane/PictureControl.h"
#include "marvane/RawPicture.h"
#include "marvane/ShowMotor.h"

namespace {

using CC = CChannelControl;
using PC = CPictureControl;

constexpr uint32_t kJpegWorkBytes = 1920 * 1080 * 2;
// Room for any raw picture a DSP hands over (1920 x 1080 at two bytes a pixel) and one byte more,
// so that a picture fetched into it is whole and its length known.
constexpr uint32_t kRawWorkBytes = 1920 * 1080 * 2 + 1;
constexpr uint32_t kOsdLineSlots = 2 + 44 + 1;  // x, y, at most 44 codes, the closing 0

// The OSD entries of the block: the 32-bit units before the first zero unit. A line is read only
// within itself (up to its closing 0, at most 47 slots); the Ex form's array only within its
// `count` pointers.
uint32_t ZeroUnits(const uint8_t* bytes, size_t room) {
  uint32_t units = 0;
  for (size_t at = 0; at + 4 <= room; at += 4, ++units) {
    uint32_t unit;
    memcpy(&unit, bytes + at, 4);
    if (unit == 0) break;
  }
  return units;
}
uint32_t OsdLineLength(const WORD* line) {
  if (line == nullptr) return 0;
  size_t slots = 2;
  while (slots < kOsdLineSlots - 1 && line[slots] != 0) ++slots;
  return ZeroUnits(reinterpret_cast<const uint8_t*>(line), (slots + 1) * sizeof(WORD));
}
uint32_t OsdLinesLength(WORD* const* lines, UINT count) {
  // A count outside 1..8 is refused: its array is not read.
  if (lines == nullptr || count == 0 || count > 8 || lines[0] == nullptr) return 0;
  return ZeroUnits(reinterpret_cast<const uint8_t*>(lines), count * sizeof(WORD*));
}

bool Byte(UINT value) { return value <= 255; }

CShowMotor* DisplayEngine() {
  return g_pDeviceManager != nullptr ? g_pDeviceManager->GetShowMotor() : nullptr;
}

// The geometry of a raw picture of the channel (RawPicture.h): by the size the device reported
// with it, else by the picture sizes of the channel's video standard.
bool RawGeometryOf(int channel, uint32_t length, PictureSize reported, RawGeometry* geometry) {
  ChannelConfig config{};
  config.actualStandard = 0xFF;  // none: without the display engine no standard's sizes count
  if (CShowMotor* engine = DisplayEngine()) engine->GetChannelConfig(channel, &config);
  return RawPictureGeometry(length, reported, config.actualStandard, geometry);
}

// The device copies at most the room it is given, so a picture is fetched whole into a work buffer
// and handed over (in the SDK's layout when its geometry is known, RawPicture.h) only when it fits
// the caller's room: a longer one is refused, not cut, and *size tells the length it needs.
int FetchRawPicture(CChannelControl& control, int channel, uint8_t* buffer, uint32_t* size) {
  const CEncodeChannel* object = g_cBoardManager.GetEncodeChannel(channel);
  std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[kRawWorkBytes]);
  if (object == nullptr || work == nullptr) return -1;
  uint32_t length = kRawWorkBytes;
  uint32_t coded = 0;
  PictureSize reported{};
  if (control.GetOriginalImage(work.get(), &length, &coded, 0, &reported) != 0 || coded != 0) {
    *size = length;
    return -1;
  }
  const uint32_t room = *size;
  RawGeometry geometry;
  const bool known = RawGeometryOf(channel, length, reported, &geometry);
  *size = ToSdkPicture(buffer, room, work.get(), length, object->GetPictureFormat(1),
                       known ? &geometry : nullptr);
  return *size <= room ? 0 : -1;
}

}  // namespace

int Card_StartVideoPreview(HANDLE channel, ULONG window, RECT* area, RECT* picture, UINT fps) {
  return ControlCall(
      API_StartVideoPreview, channel, ChannelBad(channel, {true, area != nullptr, picture != nullptr}),
      {Arg(channel), Arg(window), Bytes(area, 16), Bytes(picture, 16), Arg(fps)},
      [&](CC& c) { return c.StartVideoPreview(window, area, picture, static_cast<int>(fps)); });
}

int Card_StartVideoPreviewEx(HANDLE channel, PREVIEW_BUFFER_DESC* descriptor, sem_t* semaphore, UINT mode,
                             UINT fps) {
  return ControlCall(
      API_StartVideoPreviewEx, channel, ChannelBad(channel, {descriptor != nullptr}),
      {Arg(channel), Bytes(descriptor, 24), Arg(semaphore, 4), Arg(mode), Arg(fps)},
      [&](CC& c) { return c.StartVideoPreviewEx(descriptor, semaphore, mode, static_cast<int>(fps)); });
}

int Card_StopVideoPreview(HANDLE channel) {
  return ControlCall(API_StopVideoPreview, channel, ChannelBad(channel), {Arg(channel)},
                     [](CC& c) { return c.StopVideoPreview(); });
}

int Card_SetImageStream(HANDLE channel, UINT enable, UINT fps, UINT width, UINT height, BYTE* buffer) {
  const bool off = enable == 0;
  return ControlCall(
      API_SetImageStream, channel,
      ChannelBad(channel, {true, off || (fps >= 1 && fps <= 30), off || width != 0, off || height != 0,
                           off || buffer != nullptr}),
      {Arg(channel), Arg(enable), Arg(fps), Arg(width), Arg(height), Bytes(buffer, 4)},
      [&](CC& c) { return c.SetImageStream(enable, static_cast<int>(fps), width, height, buffer); });
}

int Card_GetOriginalImage(HANDLE channel, BYTE* buffer, UINT* size) {
  return ControlCall(API_GetOriginalImage, channel, ChannelBad(channel, {buffer != nullptr, size != nullptr}),
                     {Arg(channel), Bytes(buffer, size != nullptr ? *size : 0), Bytes(size, 4)},
                     [&](CC& c) { return FetchRawPicture(c, static_cast<int>(channel), buffer, size); });
}

int Card_GetJpegImage(HANDLE channel, BYTE* buffer, UINT* size, UINT quality) {
  ApiCall call(API_GetJpegImage);
  call.Check(ChannelBad(channel, {buffer != nullptr, size != nullptr, quality <= 100}),
             {Arg(channel), Bytes(buffer, 4), Bytes(size, 4), Arg(quality)});
  if (ChannelInRange(channel)) call.Order(!ChannelOpen(channel));
  if (!call.Go()) return call.Finish();

  call.Fail();
  CShowMotor* engine = DisplayEngine();
  std::unique_ptr<uint8_t[]> work(engine != nullptr ? new (std::nothrow) uint8_t[kJpegWorkBytes] : nullptr);
  CChannelControl* control = g_cBoardManager.GetChannelControl(static_cast<int>(channel));
  const CEncodeChannel* object = g_cBoardManager.GetEncodeChannel(static_cast<int>(channel));
  if (work == nullptr || control == nullptr || object == nullptr) return call.Finish();

  uint32_t length = kJpegWorkBytes;
  uint32_t coded = 1;
  PictureSize reported{};
  if (control->GetOriginalImage(work.get(), &length, &coded, quality, &reported) != 0) return call.Finish();
  if (coded == 0) {
    // Coded here from the SDK's 4:2:0 layout, converted into the work buffer's upper half, so a
    // raw picture must fit the lower one (1280 x 720 at 4:2:2 does, 1920 x 1080 does not); one
    // whose geometry is not known cannot be coded.
    RawGeometry g;
    uint8_t* planar = work.get() + kJpegWorkBytes / 2;
    if (length <= kJpegWorkBytes / 2 && RawGeometryOf(static_cast<int>(channel), length, reported, &g) &&
        ToSdkPlanar(planar, work.get(), g.width, g.height, g.is422, object->GetPictureFormat(1)) &&
        engine->GetJpegImage(buffer, planar, size, static_cast<int>(g.width), static_cast<int>(g.height),
                             static_cast<int>(quality)) == 0) {
      call.Done(0, FUNC_STATE_OK);
    }
  } else if (coded == 1) {
    if (*size < length) {
      *size = 0;
    } else {
      memcpy(buffer, work.get(), length);
      *size = length;
      call.Done(0, FUNC_STATE_OK);
    }
  }
  return call.Finish();
}

int Card_SetOsd(HANDLE channel, UINT on) {
  return PictureCall(API_SetOsd, channel, ChannelBad(channel), {Arg(channel), Arg(on)},
                     [&](PC& p) { return p.SetOsd(on); });
}

int Card_SetOsdDisplayMode(HANDLE channel, UINT brightness, UINT flags, UINT flags2, WORD* line1,
                           WORD* line2) {
  return PictureCall(API_SetOsdDisplayMode, channel,
                     ChannelBad(channel, {Byte(brightness), true, true, line1 != nullptr, line2 != nullptr}),
                     {Arg(channel), Arg(brightness), Arg(flags), Arg(flags2),
                      Bytes(line1, OsdLineLength(line1)), Bytes(line2, OsdLineLength(line2))},
                     [&](PC& p) { return p.SetOsdDisplayMode(brightness, flags, flags2, line1, line2); });
}

int Card_SetOsdDisplayModeEx(HANDLE channel, UINT brightness, BYTE flag, UINT flags2, UINT count,
                             WORD** lines) {
  return PictureCall(
      API_SetOsdDisplayModeEx, channel,
      ChannelBad(channel, {Byte(brightness), true, true, count >= 1 && count <= 8, lines != nullptr}),
      {Arg(channel), Arg(brightness), Arg(flag), Arg(flags2), Arg(count),
       Bytes(lines, OsdLinesLength(lines, count))},
      [&](PC& p) { return p.SetOsdDisplayModeEx(brightness, flag, flags2, count, lines); });
}

int Card_SetLogoDisplayMode(HANDLE channel, WORD red, WORD green, WORD blue, WORD translucency, int flash) {
  return PictureCall(API_SetLogoDisplayMode, channel,
                     ChannelBad(channel, {red <= 255, green <= 255, blue <= 255, true, flash >= 0}),
                     {Arg(channel), Arg(red), Arg(green), Arg(blue), Arg(translucency), Arg(flash)},
                     [&](PC& p) {
                       const uint32_t key = red + green * 256u + blue * 65536u;
                       return p.SetLogoDisplayMode(key, translucency, static_cast<uint32_t>(flash));
                     });
}

int Card_SetLogo(HANDLE channel, UINT x, UINT y, UINT width, UINT height, BYTE* bitmap) {
  const uint32_t bytes = width <= 128 && height <= 128 ? width * height * 2 : 0;
  return PictureCall(
      API_SetLogo, channel,
      ChannelBad(channel, {x <= 704, y <= 576, width <= 128, height <= 128, bitmap != nullptr}),
      {Arg(channel), Arg(x), Arg(y), Arg(width), Arg(height), Bytes(bitmap, bytes)}, [&](PC& p) {
        return p.SetLogo(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width),
                         static_cast<int>(height), bitmap);
      });
}

int Card_StopLogo(HANDLE channel) {
  return PictureCall(API_StopLogo, channel, ChannelBad(channel), {Arg(channel)},
                     [](PC& p) { return p.StopLogo(); });
}

int Card_SetupMask(HANDLE channel, RECT* rects, int count) {
  const uint32_t bytes = count > 0 && count <= 0x0FFFFFFF ? static_cast<uint32_t>(count) * 16 : 0;
  return PictureCall(API_SetupMask, channel, ChannelBad(channel, {rects != nullptr, count > 0}),
                     {Arg(channel), Bytes(rects, bytes), Arg(count)},
                     [&](PC& p) { return p.SetupMask(rects, static_cast<uint32_t>(count)); });
}

int Card_StopMask(HANDLE channel) {
  return PictureCall(API_StopMask, channel, ChannelBad(channel), {Arg(channel)},
                     [](PC& p) { return p.StopMask(); });
}

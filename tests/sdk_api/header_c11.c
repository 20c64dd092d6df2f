/* An application in C11 that sees nothing of the SDK but its public header: it compiles with
 * -Wall -Wextra -Werror, takes the address of every exported function (so each one links with C
 * linkage from libmarvane.so) and checks the record sizes its compiler lays out. */
#include <marvane.h>
#include <stdio.h>

/* Most of the check happens while building: an entry needs a declaration that C accepts and a
   symbol the linker finds. The program then compares the number of entries, one record size and a
   few constants with fixed values, and returns 0 if all agree or 1 at the first mismatch. No SDK
   function is called, so it needs no boards. The casts only bring the different signatures into
   one array; calling through these pointers would be undefined behaviour. */
static void (*const kFunctions[])(void) = {
    (void (*)(void))Card_InitDSPs,
    (void (*)(void))Card_DeInitDSPs,
    (void (*)(void))Card_ResetDSP,
    (void (*)(void))Card_GetBoardDetail,
    (void (*)(void))Card_GetDspDetail,
    (void (*)(void))Card_GetSDKVersion,
    (void (*)(void))Card_GetLastErrorNum,
    (void (*)(void))Card_GetBoardCount,
    (void (*)(void))Card_GetEncodeChannelCount,
    (void (*)(void))Card_GetTotalDSPs,
    (void (*)(void))Card_GetTotalChannels,
    (void (*)(void))Card_SetDefaultVideoStandard,
    (void (*)(void))Card_RegisterImageStreamCallback,
    (void (*)(void))Card_RegisterStreamDirectReadCallback,
    (void (*)(void))Card_DoCustomCmd,
    (void (*)(void))Card_ChannelOpen,
    (void (*)(void))Card_ChannelClose,
    (void (*)(void))Card_GetCapability,
    (void (*)(void))Card_GetBoardInfo,
    (void (*)(void))Card_SetStreamType,
    (void (*)(void))Card_GetStreamType,
    (void (*)(void))Card_SetSubStreamType,
    (void (*)(void))Card_GetSubStreamType,
    (void (*)(void))Card_GetSubChannelStreamType,
    (void (*)(void))Card_SetupSubChannel,
    (void (*)(void))Card_GetVideoSignal,
    (void (*)(void))Card_GetSoundLevel,
    (void (*)(void))Card_GetFramesStatistics,
    (void (*)(void))Card_SetEncoderPictureFormat,
    (void (*)(void))Card_SetSubEncoderPictureFormat,
    (void (*)(void))Card_SetVideoStandard,
    (void (*)(void))Card_SetVideoPara,
    (void (*)(void))Card_GetVideoPara,
    (void (*)(void))Card_SetVideoDetectPrecision,
    (void (*)(void))Card_SetAudioPreview,
    (void (*)(void))Card_SetBitrateControlMode,
    (void (*)(void))Card_SetupBitrateControl,
    (void (*)(void))Card_SetDefaultQuant,
    (void (*)(void))Card_SetIBPMode,
    (void (*)(void))Card_SetInputVideoPosition,
    (void (*)(void))Card_CaptureIFrame,
    (void (*)(void))Card_StartVideoCapture,
    (void (*)(void))Card_StopVideoCapture,
    (void (*)(void))Card_StartSubVideoCapture,
    (void (*)(void))Card_StopSubVideoCapture,
    (void (*)(void))Card_SetupMotionDetection,
    (void (*)(void))Card_AdjustMotionDetectPrecision,
    (void (*)(void))Card_StartMotionDetection,
    (void (*)(void))Card_StopMotionDetection,
    (void (*)(void))Card_MotionAnalyzer,
    (void (*)(void))Card_StartBlindDetection,
    (void (*)(void))Card_StopBlindDetection,
    (void (*)(void))Card_StartIntelligentSearch,
    (void (*)(void))Card_StopIntelligentSearch,
    (void (*)(void))Card_SetupDateTime,
    (void (*)(void))Card_StartVideoPreview,
    (void (*)(void))Card_StartVideoPreviewEx,
    (void (*)(void))Card_StopVideoPreview,
    (void (*)(void))Card_SetImageStream,
    (void (*)(void))Card_GetOriginalImage,
    (void (*)(void))Card_GetJpegImage,
    (void (*)(void))Card_SaveYUVToBmpFile,
    (void (*)(void))Card_LoadYUVFromBmpFile,
    (void (*)(void))Card_SetOsd,
    (void (*)(void))Card_SetOsdDisplayMode,
    (void (*)(void))Card_SetOsdDisplayModeEx,
    (void (*)(void))Card_SetLogoDisplayMode,
    (void (*)(void))Card_SetLogo,
    (void (*)(void))Card_StopLogo,
    (void (*)(void))Card_SetupMask,
    (void (*)(void))Card_StopMask,
    (void (*)(void))Card_SetEncoderVideoExtOutput,
    (void (*)(void))Card_SetDisplayStandard,
    (void (*)(void))Card_SetDisplayRegion,
    (void (*)(void))Card_SetDisplayRegionPosition,
    (void (*)(void))Card_FillDisplayRegion,
};

int main(void) {
  const size_t count = sizeof(kFunctions) / sizeof(kFunctions[0]);
  for (size_t i = 0; i < count; ++i) {
    /* Looks at each address at run time, so the table is really used and an entry that resolved to
       nothing fails the program. */
    if (kFunctions[i] == NULL) return 1;
  }
  /* The number is kept by hand: whoever adds or removes an entry has to change it too. It counts
     the table's entries, so a function declared in the header but not listed above goes unnoticed
     here. */
  if (count != 76) {
    fprintf(stderr, "%zu functions declared\n", count);
    return 1;
  }
  /* A few values an application relies on, as its compiler sees them. */
  DS_BOARD_DETAIL detail = {0};
  /* The cast gives the constant the field's unsigned type, so an invalid type reads back as
     0xFFFFFFFF whatever the sign of the constant. */
  detail.type = (uint32_t)INVALID_CARD_TYPE;
  /* The library fills this record in the caller's memory, so both sides must agree on its 68
     bytes; different padding or a changed field would show here. */
  if (detail.type != 0xFFFFFFFFu || sizeof detail != 68) return 1;
  if (STREAMDATA_HEADER != 0x80 || OSD_CODE_SECOND != 0x900A || CARD_ERR_INIT != 0xD0000001u) return 1;
  /* The invalid handle has all bits set, the same pattern as -1, so an application can compare a
     returned handle with either form after a cast. */
  if (CARD_INVALID_HANDLE != 0xFFFFFFFFu || VIDEO_STANDARDS != 9) return 1;
  return 0;
}

/* Data types of the SDK's stream callback (the type argument of STREAM_DIRECT_READ_CALLBACK).
 * The network server takes the same codes from the application that hands it the SDK's frames,
 * so the codes live beside the media layouts rather than inside the SDK. Plain C11 and C++. */
#ifndef VEXLO_STREAM_DATA_TYPES_H
#define VEXLO_STREAM_DATA_TYPES_H

enum {
  STREAMDATA_I = 0x1,             /* main-stream key frame */
  STREAMDATA_P = 0x2,             /* main-stream P frame */
  STREAMDATA_4 = 0x4,             /* never delivered by the SDK */
  STREAMDATA_AUDIO = 0x8,         /* main-stream audio frame */
  STREAMDATA_MOTION = 0x10,       /* motion map of a channel */
  STREAMDATA_HEADER = 0x80,       /* STREAM_FILE_HEAD before the first main-stream frame */
  STREAMDATA_SUB_I = 0x400,       /* sub-stream key frame */
  STREAMDATA_SUB_P = 0x800,       /* sub-stream P frame */
  STREAMDATA_SUB_4 = 0x1000,      /* never delivered by the SDK */
  STREAMDATA_SUB_HEADER = 0x2000, /* STREAM_FILE_HEAD before the first sub-stream frame */
  STREAMDATA_SUB_MOTION = 0x4000, /* never delivered by the SDK */
  STREAMDATA_SUB_AUDIO = 0x8000,  /* sub-stream audio frame */
  STREAMDATA_MOTION_MAP = 0x10000 /* merged motion map after a main key frame */
};

#endif

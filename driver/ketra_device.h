/* The per-board device record `ketra_device` with its sub-records, the statistics counters and
 * the error-log ring. Included by every driver source and by both glue layers (which allocate the
 * record zeroed, fill their members and free it after removal). The sub-records are copied byte
 * for byte to the diagnostic tool, so their layouts are fixed below field by field. */
#ifndef KETRA_DEVICE_H
#define KETRA_DEVICE_H

#include "ketra_glue.h"
#include "ketra_msg.h"

#define WDM_VERSION 0x02110905u

/* Physical address: the driver keeps physical addresses in 32 bits. */
typedef struct KETRA_PACKED PHYSICAL_ADDRESS {
  u32 LowPart;
  u32 QuadPart; /* the high half */
} PHYSICAL_ADDRESS;
KETRA_OFFSET(PHYSICAL_ADDRESS, LowPart, 0);
KETRA_OFFSET(PHYSICAL_ADDRESS, QuadPart, 4);
KETRA_SIZE(PHYSICAL_ADDRESS, 8);

/* GlobleInfo: identity and control words. */
#define SDKCAPS_EV_FULL 0x1u
#define SDKCAPS_DSPCAPS 0x2u
typedef struct KETRA_PACKED GLOBLEINFO {
  u32 BusNumber;
  u32 SlotNumber;
  u32 ResetCount; /* +1 per reset request, +256 per DSP interrupt ignored while resetting */
  u32 SIntCount;  /* +1 per start request, +256 more when refused */
  u8 BoardType;   /* chip type 0 to 7 (0xFF until identified) */
  u8 MemSpeed;    /* DM642 memory timing, 0 or 0x15 */
  u8 DeviceID;    /* set by the glue, shown in error-log lines */
  u8 resv1;       /* strap byte of vs2801 and Hi3520 boards */
  u32 SDKVersion;
  u32 SDKCaps;
  u8 DrvtestCnt;
  u8 resv2;
  u8 MainDefinition;
  u8 ChannelPDSP;
  u32 VideoCType; /* vendor and device id of the host's display adapter */
  u32 DspType;    /* chip family, KETRA_DSP_* */
  u32 DebugCmd;
  u32 DevFuncID; /* PCI function */
  u32 DebugAddr;
  u32 DebugWVal;
  u32 DebugLock;
  u32 DebugTemp;
  KETRA_PTR32 MdlList[32]; /* reserved, zero */
} GLOBLEINFO;
KETRA_OFFSET(GLOBLEINFO, BusNumber, 0);
KETRA_OFFSET(GLOBLEINFO, SlotNumber, 4);
KETRA_OFFSET(GLOBLEINFO, ResetCount, 8);
KETRA_OFFSET(GLOBLEINFO, SIntCount, 12);
KETRA_OFFSET(GLOBLEINFO, BoardType, 16);
KETRA_OFFSET(GLOBLEINFO, MemSpeed, 17);
KETRA_OFFSET(GLOBLEINFO, DeviceID, 18);
KETRA_OFFSET(GLOBLEINFO, resv1, 19);
KETRA_OFFSET(GLOBLEINFO, SDKVersion, 20);
KETRA_OFFSET(GLOBLEINFO, SDKCaps, 24);
KETRA_OFFSET(GLOBLEINFO, DrvtestCnt, 28);
KETRA_OFFSET(GLOBLEINFO, resv2, 29);
KETRA_OFFSET(GLOBLEINFO, MainDefinition, 30);
KETRA_OFFSET(GLOBLEINFO, ChannelPDSP, 31);
KETRA_OFFSET(GLOBLEINFO, VideoCType, 32);
KETRA_OFFSET(GLOBLEINFO, DspType, 36);
KETRA_OFFSET(GLOBLEINFO, DebugCmd, 40);
KETRA_OFFSET(GLOBLEINFO, DevFuncID, 44);
KETRA_OFFSET(GLOBLEINFO, DebugAddr, 48);
KETRA_OFFSET(GLOBLEINFO, DebugWVal, 52);
KETRA_OFFSET(GLOBLEINFO, DebugLock, 56);
KETRA_OFFSET(GLOBLEINFO, DebugTemp, 60);
KETRA_OFFSET(GLOBLEINFO, MdlList, 64);
KETRA_SIZE(GLOBLEINFO, 192);

/* Chip families (`DspType`). */
#define KETRA_DSP_DM642 0x104Cu
#define KETRA_DSP_DM648 0xB003u
#define KETRA_DSP_VS2801 0x2801u
#define KETRA_DSP_HI3511 0x3511u
#define KETRA_DSP_HI3520 0x3520u

/* evDMA: the board's DMA buffers. The virtual-address words are informational (low 32 bits);
 * the pointers the driver uses are in `ketra_device.evVirt`. */
typedef struct KETRA_PACKED EVDMA_INFO {
  KETRA_PTR32 DirectAddrEvBuffer; /* reserved, zero */
  KETRA_PTR32 vaEvBuffer;
  PHYSICAL_ADDRESS paEvBuffer;
  KETRA_PTR32 DirectAddrOvBuffer;
  KETRA_PTR32 vaOvBuffer;
  PHYSICAL_ADDRESS paOvBuffer;
  KETRA_PTR32 DirectAddrCIFBuffer;
  KETRA_PTR32 VisualAddrCIFBuffer;
  PHYSICAL_ADDRESS phyAddrCIFBuffer;
  KETRA_PTR32 DirectAddrD1Buffer;
  KETRA_PTR32 VisualAddrD1Buffer;
  PHYSICAL_ADDRESS phyAddrD1Buffer;
  KETRA_PTR32 ATBufferDirectAddr;
  KETRA_PTR32 ATBufferVisualAddr;
  u32 ATBufferPhyAddr;
  u32 ATBufferDspAddr; /* audio-out buffer */
  u32 EvBufferLength;
  u32 OvBufferLength;
  u32 PVCIFBufferLength;
  u32 PVFullBufferLength;
  u32 ATBufferLength;
  u32 resv1;
} EVDMA_INFO;
KETRA_OFFSET(EVDMA_INFO, DirectAddrEvBuffer, 0);
KETRA_OFFSET(EVDMA_INFO, vaEvBuffer, 4);
KETRA_OFFSET(EVDMA_INFO, paEvBuffer, 8);
KETRA_OFFSET(EVDMA_INFO, DirectAddrOvBuffer, 16);
KETRA_OFFSET(EVDMA_INFO, vaOvBuffer, 20);
KETRA_OFFSET(EVDMA_INFO, paOvBuffer, 24);
KETRA_OFFSET(EVDMA_INFO, DirectAddrCIFBuffer, 32);
KETRA_OFFSET(EVDMA_INFO, VisualAddrCIFBuffer, 36);
KETRA_OFFSET(EVDMA_INFO, phyAddrCIFBuffer, 40);
KETRA_OFFSET(EVDMA_INFO, DirectAddrD1Buffer, 48);
KETRA_OFFSET(EVDMA_INFO, VisualAddrD1Buffer, 52);
KETRA_OFFSET(EVDMA_INFO, phyAddrD1Buffer, 56);
KETRA_OFFSET(EVDMA_INFO, ATBufferDirectAddr, 64);
KETRA_OFFSET(EVDMA_INFO, ATBufferVisualAddr, 68);
KETRA_OFFSET(EVDMA_INFO, ATBufferPhyAddr, 72);
KETRA_OFFSET(EVDMA_INFO, ATBufferDspAddr, 76);
KETRA_OFFSET(EVDMA_INFO, EvBufferLength, 80);
KETRA_OFFSET(EVDMA_INFO, OvBufferLength, 84);
KETRA_OFFSET(EVDMA_INFO, PVCIFBufferLength, 88);
KETRA_OFFSET(EVDMA_INFO, PVFullBufferLength, 92);
KETRA_OFFSET(EVDMA_INFO, ATBufferLength, 96);
KETRA_OFFSET(EVDMA_INFO, resv1, 100);
KETRA_SIZE(EVDMA_INFO, 104);

/* The kernel addresses of the buffers in evDMA (not part of any binding layout). */
typedef struct EVDMA_VIRT {
  u8* Ev;
  u8* Ov;
  u8* CIF;
  u8* D1; /* the shared full-size buffer; owned by the driver, not by the board */
  u8* AT; /* DM648: inside the BAR 3 mapping */
} EVDMA_VIRT;

/* ErrorRec: the 2048-byte error-log ring. */
#define ERRLOG_RING_SIZE 2048u
typedef struct KETRA_PACKED ERRREC {
  u32 ErrWrPos;    /* next write position */
  u32 DrvRdPos;    /* reserved */
  u32 SDKRdPos;    /* read position of IOCTL_GET_DSP_DEBUG */
  u32 ErrTolNuM;   /* lines written */
  u8 ErrLog[2056]; /* the first ERRLOG_RING_SIZE bytes form the ring */
} ERRREC;
KETRA_OFFSET(ERRREC, ErrWrPos, 0);
KETRA_OFFSET(ERRREC, DrvRdPos, 4);
KETRA_OFFSET(ERRREC, SDKRdPos, 8);
KETRA_OFFSET(ERRREC, ErrTolNuM, 12);
KETRA_OFFSET(ERRREC, ErrLog, 16);
KETRA_SIZE(ERRREC, 2072);

/* DMANOTIFY: a frame notice as the DSP sends it. */
#define DMANOTIFY_UNFETCHED 0xFF000000u
typedef struct KETRA_PACKED DMANOTIFY {
  u32 Channel; /* top byte 0xFF while the notice is unfetched */
  u32 DMALen;
  u8 DataType;
  u8 Fromat;
  u8 Width;
  u8 Height;
  u8 AreaIndex;
  u8 Serial;
  u8 resv1;
  u8 resv2;
} DMANOTIFY;
KETRA_OFFSET(DMANOTIFY, Channel, 0);
KETRA_OFFSET(DMANOTIFY, DMALen, 4);
KETRA_OFFSET(DMANOTIFY, DataType, 8);
KETRA_OFFSET(DMANOTIFY, Fromat, 9);
KETRA_OFFSET(DMANOTIFY, Width, 10);
KETRA_OFFSET(DMANOTIFY, Height, 11);
KETRA_OFFSET(DMANOTIFY, AreaIndex, 12);
KETRA_OFFSET(DMANOTIFY, Serial, 13);
KETRA_OFFSET(DMANOTIFY, resv1, 14);
KETRA_OFFSET(DMANOTIFY, resv2, 15);
KETRA_SIZE(DMANOTIFY, 16);

typedef struct KETRA_PACKED VDMASTATE {
  u32 PDMANum[2];
  u32 ODMANum[2];
  u32 EDMANum;
  u32 XDMANum;
} VDMASTATE;
KETRA_OFFSET(VDMASTATE, PDMANum, 0);
KETRA_OFFSET(VDMASTATE, ODMANum, 8);
KETRA_OFFSET(VDMASTATE, EDMANum, 16);
KETRA_OFFSET(VDMASTATE, XDMANum, 20);
KETRA_SIZE(VDMASTATE, 24);

typedef struct KETRA_PACKED RW2804S {
  u32 Channel;
  u32 RegAddr;
  u32 RegVal;
} RW2804S;
KETRA_OFFSET(RW2804S, Channel, 0);
KETRA_OFFSET(RW2804S, RegAddr, 4);
KETRA_OFFSET(RW2804S, RegVal, 8);
KETRA_SIZE(RW2804S, 12);

typedef struct KETRA_PACKED DSPDBG_INFO {
  u32 DSPAddr;
  u32 Param1;
  u32 Param2;
  u32 Param3;
} DSPDBG_INFO;
KETRA_OFFSET(DSPDBG_INFO, DSPAddr, 0);
KETRA_OFFSET(DSPDBG_INFO, Param1, 4);
KETRA_OFFSET(DSPDBG_INFO, Param2, 8);
KETRA_OFFSET(DSPDBG_INFO, Param3, 12);
KETRA_SIZE(DSPDBG_INFO, 16);

typedef struct KETRA_PACKED DSPDBG_MSG {
  DSPDBG_INFO DbgInfo;
  u8 Formatstr[48];
  u32 Serial;
  u32 Newflag; /* 255 = not yet fetched */
} DSPDBG_MSG;
KETRA_OFFSET(DSPDBG_MSG, DbgInfo, 0);
KETRA_OFFSET(DSPDBG_MSG, Formatstr, 16);
KETRA_OFFSET(DSPDBG_MSG, Serial, 64);
KETRA_OFFSET(DSPDBG_MSG, Newflag, 68);
KETRA_SIZE(DSPDBG_MSG, 72);

/* myDSP: what the DSP reported, and the DSP state. */
typedef struct KETRA_PACKED DEVDSP {
  u32 DSPVer[2]; /* hardware version, DSP program version */
  u32 YUVFormat[2];
  u32 ChNum[2];   /* main and second channel counts */
  u32 DeChNum[2]; /* decode channels */
  u8 DSPSerial[16];
  u32 DSPState; /* DSP_ST_* */
  u32 DSPHBeat; /* heartbeats received */
  u8 resv1[4];
  u32 APVChn; /* audio-preview channel last set */
  RW2804S Regv;
  u32 RegFlag; /* 255 = Regv answered */
  VDMASTATE DMAState;
  u32 EDMAAddr;
  u32 EDMALeng; /* last stream-write notice; bit 24 = position query pending */
  u8 PVFmRate[8];
  u8 OVFmRate[8];
  DMANOTIFY PvDMANotify[8];
  DMANOTIFY OvDMANotify[8];
  DMANOTIFY CpDMANotify;
  u32 DBGMode;
  u32 DBGPos;
  u32 SDKPos;
  u32 DSPStartAddr;
  u32 DSPPageAddr; /* Hi3520 window page */
  u32 DSPCaps;
  u32 EvbPos;
  u32 EvbLen;
  u32 EVAddr[256];
  u32 EVLength[256];
  u8 resv2[72];
} DEVDSP;
KETRA_OFFSET(DEVDSP, DSPVer, 0);
KETRA_OFFSET(DEVDSP, YUVFormat, 8);
KETRA_OFFSET(DEVDSP, ChNum, 16);
KETRA_OFFSET(DEVDSP, DeChNum, 24);
KETRA_OFFSET(DEVDSP, DSPSerial, 32);
KETRA_OFFSET(DEVDSP, DSPState, 48);
KETRA_OFFSET(DEVDSP, DSPHBeat, 52);
KETRA_OFFSET(DEVDSP, resv1, 56);
KETRA_OFFSET(DEVDSP, APVChn, 60);
KETRA_OFFSET(DEVDSP, Regv, 64);
KETRA_OFFSET(DEVDSP, RegFlag, 76);
KETRA_OFFSET(DEVDSP, DMAState, 80);
KETRA_OFFSET(DEVDSP, EDMAAddr, 104);
KETRA_OFFSET(DEVDSP, EDMALeng, 108);
KETRA_OFFSET(DEVDSP, PVFmRate, 112);
KETRA_OFFSET(DEVDSP, OVFmRate, 120);
KETRA_OFFSET(DEVDSP, PvDMANotify, 128);
KETRA_OFFSET(DEVDSP, OvDMANotify, 256);
KETRA_OFFSET(DEVDSP, CpDMANotify, 384);
KETRA_OFFSET(DEVDSP, DBGMode, 400);
KETRA_OFFSET(DEVDSP, DBGPos, 404);
KETRA_OFFSET(DEVDSP, SDKPos, 408);
KETRA_OFFSET(DEVDSP, DSPStartAddr, 412);
KETRA_OFFSET(DEVDSP, DSPPageAddr, 416);
KETRA_OFFSET(DEVDSP, DSPCaps, 420);
KETRA_OFFSET(DEVDSP, EvbPos, 424);
KETRA_OFFSET(DEVDSP, EvbLen, 428);
KETRA_OFFSET(DEVDSP, EVAddr, 432);
KETRA_OFFSET(DEVDSP, EVLength, 1456);
KETRA_OFFSET(DEVDSP, resv2, 2480);
KETRA_SIZE(DEVDSP, 2552);

/* MSChState: mirror of channel settings and channel status. */
typedef struct KETRA_PACKED CHNANELSET {
  u8 VType;
  u8 VSFormat;
  u8 EFmrate;
  u8 IFmintv;
  u32 BitRateM;
  u8 InputXY;
  u8 BDfrate;
  u8 MDfrate;
  u8 MDSense;
  u32 BCCH;
} CHNANELSET;
KETRA_OFFSET(CHNANELSET, VType, 0);
KETRA_OFFSET(CHNANELSET, VSFormat, 1);
KETRA_OFFSET(CHNANELSET, EFmrate, 2);
KETRA_OFFSET(CHNANELSET, IFmintv, 3);
KETRA_OFFSET(CHNANELSET, BitRateM, 4);
KETRA_OFFSET(CHNANELSET, InputXY, 8);
KETRA_OFFSET(CHNANELSET, BDfrate, 9);
KETRA_OFFSET(CHNANELSET, MDfrate, 10);
KETRA_OFFSET(CHNANELSET, MDSense, 11);
KETRA_OFFSET(CHNANELSET, BCCH, 12);
KETRA_SIZE(CHNANELSET, 16);

typedef struct KETRA_PACKED SUBCHSET {
  u8 SubECState;
  u8 VSFormat;
  u8 EFmrate;
  u8 IFmintv;
  u32 BitRateM;
} SUBCHSET;
KETRA_OFFSET(SUBCHSET, SubECState, 0);
KETRA_OFFSET(SUBCHSET, VSFormat, 1);
KETRA_OFFSET(SUBCHSET, EFmrate, 2);
KETRA_OFFSET(SUBCHSET, IFmintv, 3);
KETRA_OFFSET(SUBCHSET, BitRateM, 4);
KETRA_SIZE(SUBCHSET, 8);

typedef struct KETRA_PACKED DSPSTREAMST {
  u32 VideoFrames;
  u32 AudioFrames;
  u32 VELostFrames;
  u32 AELostFrames;
  u32 VSLostFrames;
  u32 ASLostFrames;
} DSPSTREAMST;
KETRA_OFFSET(DSPSTREAMST, VideoFrames, 0);
KETRA_OFFSET(DSPSTREAMST, AudioFrames, 4);
KETRA_OFFSET(DSPSTREAMST, VELostFrames, 8);
KETRA_OFFSET(DSPSTREAMST, AELostFrames, 12);
KETRA_OFFSET(DSPSTREAMST, VSLostFrames, 16);
KETRA_OFFSET(DSPSTREAMST, ASLostFrames, 20);
KETRA_SIZE(DSPSTREAMST, 24);

typedef struct KETRA_PACKED VCHANNEL {
  u32 ChState[8];
  CHNANELSET MainSet[8];
  SUBCHSET SubChSet[8];
  u32 SigMod[8];
  u32 Signal[8];
  u32 BeMove[8];
  u32 MainStreamC[8];
  u32 SubcStreamC[8];
  DSPSTREAMST MainSS[8];
  DSPSTREAMST SubSS[8];
} VCHANNEL;
KETRA_OFFSET(VCHANNEL, ChState, 0);
KETRA_OFFSET(VCHANNEL, MainSet, 32);
KETRA_OFFSET(VCHANNEL, SubChSet, 160);
KETRA_OFFSET(VCHANNEL, SigMod, 224);
KETRA_OFFSET(VCHANNEL, Signal, 256);
KETRA_OFFSET(VCHANNEL, BeMove, 288);
KETRA_OFFSET(VCHANNEL, MainStreamC, 320);
KETRA_OFFSET(VCHANNEL, SubcStreamC, 352);
KETRA_OFFSET(VCHANNEL, MainSS, 384);
KETRA_OFFSET(VCHANNEL, SubSS, 576);
KETRA_SIZE(VCHANNEL, 768);

/* pvDMA: preview DMA set-up of one channel. */
typedef struct KETRA_PACKED PVDMA_INFO {
  u32 Channel;
  u32 DataFmt;
  u32 FrameRate;
  u32 SType;
  u32 Width;
  u32 Height;
  u32 Pitch;
  u32 PhPvAddr;
  u32 PageSize;
  u32 PhOffset;
  u8 AIndex;
  u8 resvc1;
  u8 resvc2;
  u8 ASetSta;
  u32 resvl;
} PVDMA_INFO;
KETRA_OFFSET(PVDMA_INFO, Channel, 0);
KETRA_OFFSET(PVDMA_INFO, DataFmt, 4);
KETRA_OFFSET(PVDMA_INFO, FrameRate, 8);
KETRA_OFFSET(PVDMA_INFO, SType, 12);
KETRA_OFFSET(PVDMA_INFO, Width, 16);
KETRA_OFFSET(PVDMA_INFO, Height, 20);
KETRA_OFFSET(PVDMA_INFO, Pitch, 24);
KETRA_OFFSET(PVDMA_INFO, PhPvAddr, 28);
KETRA_OFFSET(PVDMA_INFO, PageSize, 32);
KETRA_OFFSET(PVDMA_INFO, PhOffset, 36);
KETRA_OFFSET(PVDMA_INFO, AIndex, 40);
KETRA_OFFSET(PVDMA_INFO, resvc1, 41);
KETRA_OFFSET(PVDMA_INFO, resvc2, 42);
KETRA_OFFSET(PVDMA_INFO, ASetSta, 43);
KETRA_OFFSET(PVDMA_INFO, resvl, 44);
KETRA_SIZE(PVDMA_INFO, 48);

/* SdkdbgMsg: the SDK request trace. */
typedef struct KETRA_PACKED SDKDBG_MSG {
  u8 CmdCnt[96];
  u32 CmdCode;
  u32 CmdLen;
  u8 CmdBuf[56];
  u8 CmdMsk[96]; /* bit 0 suppress, bit 1 do not record, bit 2 trace into the Ov buffer */
} SDKDBG_MSG;
KETRA_OFFSET(SDKDBG_MSG, CmdCnt, 0);
KETRA_OFFSET(SDKDBG_MSG, CmdCode, 96);
KETRA_OFFSET(SDKDBG_MSG, CmdLen, 100);
KETRA_OFFSET(SDKDBG_MSG, CmdBuf, 104);
KETRA_OFFSET(SDKDBG_MSG, CmdMsk, 160);
KETRA_SIZE(SDKDBG_MSG, 256);

/* IdControl: DSP-to-host receive state. */
typedef struct KETRA_PACKED IDPC_CTRLS {
  u32 CmdLen;
  u8 CmdRBuf[24544];
  u8 CmdCnt[192]; /* 8-bit count per message code, both directions */
  u8 DspMsk[64];  /* per DSP message code 0x80 to 0xBF */
} IDPC_CTRLS;
KETRA_OFFSET(IDPC_CTRLS, CmdLen, 0);
KETRA_OFFSET(IDPC_CTRLS, CmdRBuf, 4);
KETRA_OFFSET(IDPC_CTRLS, CmdCnt, 24548);
KETRA_OFFSET(IDPC_CTRLS, DspMsk, 24740);
KETRA_SIZE(IDPC_CTRLS, 24804);

/* TmControl: host-to-DSP send queue. */
typedef struct KETRA_PACKED TIMERCTRLS {
  u32 TimerCnt;
  u32 SecondCount; /* reserved */
  u32 AnswerFlag;
  u32 AddCmdPos;
  u32 LastCmdPos;
  u8 CmdSBuf[40928];
} TIMERCTRLS;
KETRA_OFFSET(TIMERCTRLS, TimerCnt, 0);
KETRA_OFFSET(TIMERCTRLS, SecondCount, 4);
KETRA_OFFSET(TIMERCTRLS, AnswerFlag, 8);
KETRA_OFFSET(TIMERCTRLS, AddCmdPos, 12);
KETRA_OFFSET(TIMERCTRLS, LastCmdPos, 16);
KETRA_OFFSET(TIMERCTRLS, CmdSBuf, 20);
KETRA_SIZE(TIMERCTRLS, 40948);

/* Count: statistics counters, all zeroed by a DSP reset. */
typedef enum COUNTITEMS {
  C_TIMER = 0,      /* the mailbox timer routine runs with the DSP answered */
  C_INT = 1,        /* the glue takes a board interrupt */
  C_SDKPKT = 2,     /* an SDK request 0xC018A901 to 0xC018A952 is dispatched */
  C_SYSPKT = 3,     /* never */
  C_RECVPKT = 4,    /* a DSP-to-host mailbox batch is read */
  C_RECVCMD = 5,    /* a DSP-to-host message is parsed */
  C_CMDOK = 6,      /* a host-to-DSP message is queued */
  C_INTTODSP = 7,   /* never */
  C_TOTALFLT = 8,   /* any of items 16 to 19 */
  C_TOTALERR = 9,   /* any of items 10 to 14 */
  C_DSPERR = 10,    /* bad message or data from the DSP */
  C_SDKERR = 11,    /* refused SDK request */
  C_DRVERR = 12,    /* set-up failure or fix-up */
  C_DSPDBGERR = 13, /* not counted: serial of the last DSP debug report */
  C_NOMEMERR = 14,  /* never */
  C_LASTERR = 15,   /* not counted: last error as code + (item << 16) */
  C_LOSTPVERR = 16, /* a frame notice was replaced before it was fetched */
  C_LOSTEVERR = 17, /* stream-block notices dropped */
  C_CMDFAIL = 18,   /* host-to-DSP queue full */
  C_DSPBUSY = 19,   /* the timer found host-to-DSP mailbox 0 still occupied */
  C_TNUM = 20
} COUNTITEMS;

/* The per-board record: driver members, then the glue's members. The driver members up to
 * `name` have the fixed offsets checked below (the diagnostic device-record read addresses them
 * by offset); the glue members are native.
 *
 * The request path, the timer routine and the bottom half run at the same time on different
 * CPUs, so every member they share has one lock (taken with bottom halves off, in this order
 * when nested):
 *   IntDpcSpinlock    the DSP and its memory window, and what the bottom half fills or the
 *                     requests set for it: myDSP (but for the logo cache in its tail and
 *                     DSPPageAddr), MSChState, pvDMA, DebugMsg, SdkdbgMsg, IdControl, the
 *                     changing words of GlobleInfo and the audio-out words of evDMA. The bottom
 *                     half holds it while it reads and parses a batch.
 *   TmrDpcSpinlock    TmControl (the send queue), mailbox 0 writes, the logo cache.
 *   HardwareSpinlock  innermost: every page-register-and-window sequence (with DSPPageAddr),
 *                     the statistics counters Count and the error ring ErrorRec; nothing else
 *                     is taken while it is held. (The kernel glue's hard-interrupt handler,
 *                     where no bottom-half lock may be taken, bumps C_INT by itself.)
 * DSPState is also read by the interrupt handler, which takes no lock: it is written under
 * IntDpcSpinlock with KetraSetDspState and read outside that lock with KetraDspState. */
typedef struct ketra_device {
  u32 bak_pci_normal_register[40];
  u32 bak_pci_conf_register[40];
  KETRA_SPINLOCK IntDpcSpinlock;
  KETRA_SPINLOCK TmrDpcSpinlock;
  KETRA_SPINLOCK HardwareSpinlock;
  KETRA_TIMER myTimer;
  GLOBLEINFO GlobleInfo;
  EVDMA_INFO evDMA;
  ERRREC ErrorRec;
  u32 Count[C_TNUM];
  DEVDSP myDSP;
  VCHANNEL MSChState;
  PVDMA_INFO pvDMA[8];
  DSPDBG_MSG DebugMsg;
  SDKDBG_MSG SdkdbgMsg;
  IDPC_CTRLS IdControl;
  TIMERCTRLS TmControl;
  int serial;
  char name[32];
  /* glue members and kernel addresses */
  void* pci;
  u8* base[12];
  u8* phys_base[12];
  u32 base_size[12];
  PHYSICAL_ADDRESS Phys_Addr[12];
  void* module;
  void* item;
  int usage_count;
  void* async_queue;
  KETRA_TASK task;
  EVDMA_VIRT evVirt;
} ketra_device;
KETRA_OFFSET(ketra_device, bak_pci_normal_register, 0);
KETRA_OFFSET(ketra_device, bak_pci_conf_register, 160);
KETRA_OFFSET(ketra_device, IntDpcSpinlock, 320);
KETRA_OFFSET(ketra_device, TmrDpcSpinlock, 336);
KETRA_OFFSET(ketra_device, HardwareSpinlock, 352);
KETRA_OFFSET(ketra_device, myTimer, 368);
KETRA_OFFSET(ketra_device, GlobleInfo, 496);
KETRA_OFFSET(ketra_device, evDMA, 688);
KETRA_OFFSET(ketra_device, ErrorRec, 792);
KETRA_OFFSET(ketra_device, Count, 2864);
KETRA_OFFSET(ketra_device, myDSP, 2944);
KETRA_OFFSET(ketra_device, MSChState, 5496);
KETRA_OFFSET(ketra_device, pvDMA, 6264);
KETRA_OFFSET(ketra_device, DebugMsg, 6648);
KETRA_OFFSET(ketra_device, SdkdbgMsg, 6720);
KETRA_OFFSET(ketra_device, IdControl, 6976);
KETRA_OFFSET(ketra_device, TmControl, 31780);
KETRA_OFFSET(ketra_device, serial, 72728);
KETRA_OFFSET(ketra_device, name, 72732);
/* First byte after the driver members: where a dump of the record starts reading zeroes. */
#define KETRA_DEVICE_DRIVER_BYTES 72764u

static inline u32 KetraDspState(const ketra_device* device) {
  return __atomic_load_n(&device->myDSP.DSPState, __ATOMIC_ACQUIRE);
}
static inline void KetraSetDspState(ketra_device* device, u32 state) {
  __atomic_store_n(&device->myDSP.DSPState, state, __ATOMIC_RELEASE);
}

/* Statistics and the error-log ring; each takes HardwareSpinlock itself. */
void IncCount(ketra_device* device, u32 item, u32 code);
u32 GetCount(ketra_device* device, u32 item);
void ClearCounts(ketra_device* device);
void AddErrorTimeInfo(ketra_device* device, const char* text, u32 size);
void AddErrorInfo(ketra_device* device, const char* text, u32 max);

/* Formats into buf (always terminated, at most size - 1 characters) and returns the length
 * written. Knows %d %i %u %x %X %s %c %% with the flags '0' and '-' and a width: what the
 * driver's log lines use (there is no C library in the driver). */
int KetraFormat(char* buf, u32 size, const char* fmt, ...);

#endif

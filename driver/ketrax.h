/* The hardware layer: every access of the rest of the driver to a board goes through these
 * operations, which switch on `GlobleInfo.DspType` to the functions of the chip family
 * (ketrax_dm642.c, ketrax_dm648.c, ketrax_vs2801.c, ketrax_hi3511.c, ketrax_hi3520.c). A family
 * without a variant of an operation gives 0 and does nothing. Included by the driver's request
 * handlers, mailbox and set-up code and by both glue layers (interrupt acknowledge and enable).
 *
 * Every page-register-and-window sequence of one board runs under the board's
 * `HardwareSpinlock`, taken inside these operations as the innermost lock, so the request path,
 * the bottom half and the timer never use the window under another sequence's page. */
#ifndef KETRAX_H
#define KETRAX_H

#include "ketra_device.h"

/* Largest transfer of the any-address operations. */
#define KETRAX_MAX_TRANSFER 65536u

/* Memory-test results. */
#define KETRAX_MEMTEST_PASS 0u
#define KETRAX_MEMTEST_FAIL_ONES 0xF1u
#define KETRAX_MEMTEST_FAIL_ZEROS 0xF0u

/* 1 when this board interrupted and the interrupt is acknowledged, 0 when it was not this board. */
int KETRAX_ClearIntFlag(ketra_device* device);
void KETRAX_DeviceIntEnable(ketra_device* device);
void KETRAX_DeviceIntDisable(ketra_device* device);
/* Doorbell to the DSP. */
void KETRAX_SendInt(ketra_device* device);
/* write 0 reads the 16-bit length of mailbox 0 or 1; write 1 writes it (and returns 4). */
u32 KETRAX_ReadWriteMailLen(ketra_device* device, int write, int mailbox, u32 length);
/* write 0 reads, 1 writes n data bytes of mailbox 0 or 1; n is cut to the mailbox's size.
 * Returns the bytes moved. */
u32 KETRAX_ReadWriteMailData(ketra_device* device, int write, int mailbox, void* buffer, u32 n);
/* The DSP firmware's own state word (0 on the Hi3511, which has none). */
u32 KETRAX_ReadDspState(ketra_device* device);
/* One section of DSP code; one page serves the whole section. 0, or -1 when the section does not
 * fit the window from its address or the page could not be set (nothing is written then). */
int KETRAX_DownLoadCode(ketra_device* device, u32 dsp_address, const void* buffer, u32 n);
/* Starts the downloaded program: 0, or -1 when the chip did not take the start address. */
int KETRAX_StartRun(ketra_device* device);
/* Up to KETRAX_MAX_TRANSFER bytes of DSP memory; the count moved (0 when the page failed). */
u32 KETRAX_ReadDspAnyAddr(ketra_device* device, u32 dsp_address, void* buffer, u32 n);
u32 KETRAX_WriteDspAnyAddr(ketra_device* device, u32 dsp_address, const void* buffer, u32 n);
/* Chip reset with memory and clock set-up: 0, or -1 when a step failed (no bridge block, no PLL
 * lock, no DDR timing passed, a page register that does not take its value); the failure is
 * also written to the board's error ring. */
int KETRAX_Reset(ketra_device* device);
/* Pin 0 or 1; pin 255 (any pin of 32 or more, 64 or more on the Hi3520) gives the whole input
 * word on DM648, vs2801 and Hi3520. */
u32 KETRAX_GPIO_Read(ketra_device* device, u32 pin);
/* 1 done, 0 for a pin of 32 or more (DM648, vs2801). */
u32 KETRAX_GPIO_Write(ketra_device* device, u32 pin, u32 value);
/* DM648: moves the audio-out window to the DSP address; returns its offset in the window. */
u32 KETRAX_SetAoAddr(ketra_device* device, u32 dsp_address, u32 size);
/* DDR test: range mode (size != 0) or MiB-boundary mode (size 0). Returns KETRAX_MEMTEST_*;
 * on failure *address is the failing word's address and *value the word read there. */
u32 KETRAX_MEMTest(ketra_device* device, u32 offset, u32 size, u32* address, u32* value);
/* Hi3520 capture-block operations. */
u32 KETRAX_Cpt_OP(ketra_device* device, u32 op);
void KETRAX_ConfigDDR(ketra_device* device);
void KETRAX_SendIntToPC(ketra_device* device);

#endif

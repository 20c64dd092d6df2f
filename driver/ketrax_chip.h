/* Inside the hardware layer: the chip-family functions behind the KETRAX_ operations, the page
 * lock and the register step tables. Included only by the ketrax_*.c sources. */
#ifndef KETRAX_CHIP_H
#define KETRAX_CHIP_H

#include "ketrax.h"

/* The board's page lock: held across every page-register-and-window sequence. */
static inline void KetraxLock(ketra_device* device) { my_spin_lock_bh(&device->HardwareSpinlock); }
static inline void KetraxUnlock(ketra_device* device) { my_spin_unlock_bh(&device->HardwareSpinlock); }

/* The vs2801 bridge is big-endian. */
static inline u32 UlongByteSwap(u32 v) { return __builtin_bswap32(v); }

/* Logs a failed hardware step into the board's error ring. */
void KetraxFail(ketra_device* device, const char* what, u32 value);

/* Register step tables of the reset sequences: each step acts on one 32-bit register and is
 * followed by its wait. */
enum { KSTEP_WRITE, KSTEP_OR, KSTEP_AND, KSTEP_WAIT_US, KSTEP_WAIT_MS };
typedef struct KETRAX_STEP {
  u8 op;
  u32 address;
  u32 value;
  u32 wait_us; /* after the step */
} KETRAX_STEP;

/* Read-modify-write of a mapped register: '&' writes value & old, '|' value | old, any other
 * operation writes value. */
void WRITE_REGISTER_L_ULONG(void* reg, char operation, u32 value);

/* The DSP memory window of each family: sets the page of dsp_address (page lock held) and
 * returns the window address of dsp_address, with *room the bytes from there to the window's
 * end; NULL when the page register did not take the page. */
u8* Dm642_Window(ketra_device* device, u32 dsp_address, u32* room);
u8* Dm648_Window(ketra_device* device, u32 dsp_address, u32* room);
u8* Soc_Window(ketra_device* device, u32 dsp_address, u32* room);

/* SoC families (vs2801, Hi3511, Hi3520): 32-bit SoC registers through the window, one locked
 * sequence each (byte-swapped on the vs2801). 0, or -1 when the page failed. */
int Soc_ReadReg(ketra_device* device, u32 address, u32* value);
int Soc_WriteReg(ketra_device* device, u32 address, u32 value);
int Soc_RunSteps(ketra_device* device, const KETRAX_STEP* steps, u32 n);
int Soc_ClearIntFlag(ketra_device* device);
void Soc_DeviceIntEnable(ketra_device* device, int on);
void Soc_Doorbell(ketra_device* device, u32 value);

int Dm642_ClearIntFlag(ketra_device* device);
void Dm642_DeviceIntEnable(ketra_device* device, int on);
void Dm642_SendInt(ketra_device* device);
int Dm642_StartRun(ketra_device* device);
int Dm642_Reset(ketra_device* device);
u32 Dm642_GPIO_Read(ketra_device* device, u32 pin);

int Dm648_SetPage(ketra_device* device, u32 bar, u32 dsp_address);
int Dm648_ClearIntFlag(ketra_device* device);
void Dm648_DeviceIntEnable(ketra_device* device, int on);
void Dm648_SendInt(ketra_device* device);
int Dm648_StartRun(ketra_device* device);
int Dm648_Reset(ketra_device* device);
u32 Dm648_GPIO_Read(ketra_device* device, u32 pin);
u32 Dm648_GPIO_Write(ketra_device* device, u32 pin, u32 value);
u32 Dm648_SetAoAddr(ketra_device* device, u32 dsp_address, u32 size);

void vs2801_SendInt(ketra_device* device);
int vs2801_StartRun(ketra_device* device);
int vs2801_Reset(ketra_device* device);
u32 vs2801_GPIO_Read(ketra_device* device, u32 pin);
u32 vs2801_GPIO_Write(ketra_device* device, u32 pin, u32 value);

void Hi3511_SendInt(ketra_device* device);
int Hi3511_StartRun(ketra_device* device);
int Hi3511_Reset(ketra_device* device);

int Hi3520_ClearIntFlag(ketra_device* device);
void Hi3520_SendInt(ketra_device* device);
int Hi3520_StartRun(ketra_device* device);
int Hi3520_Reset(ketra_device* device);
u32 Hi3520_GPIO_Read(ketra_device* device, u32 pin);
u32 Hi3520_Cpt_OP(ketra_device* device, u32 op);
void Hi3520_SetLED(ketra_device* device, int on);

#endif

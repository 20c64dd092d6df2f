/* Register map of the DM648 board as this driver programs it. The PCI block, power and sleep
 * controller and DDR2 controller register offsets below are this driver's own map of those
 * blocks (the simulated DM648 in platform/sim implements the same map); the block positions,
 * the boot, GPIO and reset-marker addresses and every value written are the board's. Included by
 * ketrax_dm648.c and the simulated DM648 model. */
#ifndef KETRAX_DM648_H
#define KETRAX_DM648_H

/* BAR 2: chip registers. */
#define DM648_PSC_BASE 0x46000u
#define DM648_PSC_PTCMD 0x000u
#define DM648_PSC_PTSTAT 0x004u
#define DM648_PSC_MDCTL(m) (0x100u + 4u * (m))
#define DM648_PSC_MODULES 40u

#define DM648_PCI_BASE 0x48400u /* CSL_PciRegs overlay */
#define DM648_PCI_STATSET 0x00u
#define DM648_PCI_STATCLR 0x04u
#define DM648_PCI_CSRMIR 0x08u
#define DM648_PCI_BARTRL(bar) (0x10u + 4u * (bar))

#define DM648_BOOT_ADDR 0x49008u
#define DM648_BOOT_START 0x4900Cu
#define DM648_BAR2_SIZE 0x80000u

#define DM648_INT_FROM_DSP 0x0E000000u /* PCISTATSET bits the DSP raises */
#define DM648_INT_TO_DSP 0x01000000u   /* doorbell */
#define DM648_CSR_INT_MASK 0x400u      /* PCICSRMIR: host interrupt disabled */

/* DDR2 controller in DSP address space, reached through the BAR 1 window. */
#define DM648_DDR2_BASE 0x78000000u
#define DM648_DDR2_DMCCTL 0x04u
#define DM648_DDR2_SDCFG 0x08u
#define DM648_DDR2_SDRFC 0x0Cu
#define DM648_DDR2_SDTIM1 0x10u
#define DM648_DDR2_SDTIM2 0x14u

/* GPIO block and reset-control registers in DSP address space. */
#define DM648_GPIO_DIR 0x02048010u
#define DM648_GPIO_SET 0x02048018u
#define DM648_GPIO_CLR 0x0204801Cu
#define DM648_GPIO_IN 0x02048020u
#define DM648_LED_PIN 23u
#define DM648_RESET_CTRL 0x02049000u
#define DM648_RESET_MARKER_REG 0x02049054u
#define DM648_RESET_MARKER 0x4B657472u /* "rteK": the same on every board and every reset */

#define DM648_WINDOW0_SIZE 0x800000u /* BARs 0 and 3 */
#define DM648_WINDOW1_SIZE 0x400000u /* BARs 1 and 2 */

#endif

/* The SDK's view of the public records, enumerations and error codes: the application's header
 * itself, plus the packing helper of the board capability word. */
#ifndef MARVANE_CARD_TYPES_H
#define MARVANE_CARD_TYPES_H

#include <marvane.h>

/* Capability word of DS_BOARD_DETAIL: bit fields packed into one UINT. */
#define BOARD_CAPS(inputStandard, encodeFormat, imageFormat, countOSD, imgstmFormat)                       \
  (((UINT)(inputStandard)&0xFFu) | ((UINT)(encodeFormat)&0xFFu) << 8 | ((UINT)(imageFormat)&0x0Fu) << 16 | \
   ((UINT)(countOSD)&0x0Fu) << 20 | ((UINT)(imgstmFormat)&0xFFu) << 24)

#endif

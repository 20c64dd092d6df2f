/* Which simulated boards exist: the KETRASIM_BOARDS environment variable.
 *
 *   KETRASIM_BOARDS = board [ ";" board ]...            (at most 8 boards, 32 DSPs in all)
 *   board           = family [ ":" strap [ ":" dsps [ ":" channels [ ":" signals [ ":" type ]]]]]
 *   family          = "dm642" | "dm648" | "vs2801" | "hi3511" | "hi3520"
 *   strap           = the strap pins, a C number (0x.. hex): DM642 GPIO input word (bit 7 high
 *                     gives BoardType 0, low BoardType 1; bit 6 low selects the slower memory
 *                     timing), DM648 GPIO input word, vs2801 and Hi3520 strap byte
 *   dsps            = DSPs (PCI functions) on the board, 1 to 8
 *   channels        = channels per DSP, 1 to 8
 *   signals         = one digit per input, DSP by DSP: 1 video present, 0 no signal; inputs
 *                     not listed have a signal
 *   type            = the board type the DSPs report in the top byte of their hardware-version
 *                     word, 0 to 255 (default per family: dm642 17, dm648 24, vs2801 29,
 *                     hi3511 34, hi3520 36)
 *
 * Empty fields keep the family's default. Unset or empty, the bus holds the default: a DM642
 * board with two DSPs of four channels and a Hi3520 board with one DSP of eight channels,
 * "dm642:0xC0:2:4;hi3520:0x70:1:8". Example: "hi3520:0x30:1:4:1010" is one Hi3520 board of
 * BoardType 7 with four channels, inputs 1 and 3 without signal. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim.h"

static const struct {
  const char* name;
  uint32_t pci_id;
  uint32_t strap, dsps, channels, board_type;
} g_families[] = {
    {"dm642", KETRASIM_ID_DM642, 0xC0, 2, 4, 17},   {"dm648", KETRASIM_ID_DM648, 0, 1, 4, 24},
    {"vs2801", KETRASIM_ID_VS2801, 0, 1, 8, 29},    {"hi3511", KETRASIM_ID_HI3511, 0, 1, 8, 34},
    {"hi3520", KETRASIM_ID_HI3520, 0x70, 1, 8, 36},
};

void ketrasim_board_defaults(struct ketrasim_board_config* board, uint32_t pci_id) {
  size_t i;

  memset(board, 0, sizeof(*board));
  board->pci_id = pci_id;
  board->dsps = 1;
  board->channels = 4;
  for (i = 0; i < sizeof(g_families) / sizeof(g_families[0]); i++)
    if (g_families[i].pci_id == pci_id) {
      board->strap = g_families[i].strap;
      board->dsps = g_families[i].dsps;
      board->channels = g_families[i].channels;
      board->board_type = g_families[i].board_type;
    }
  memset(board->signal, 1, sizeof(board->signal));
  board->bridge_bar = KETRASIM_BRIDGE_BAR0;
  board->ddr_pass = 0xFFFFFFu; /* every latency and gate reads back */
  board->pll_lock = 1;
}

void ketrasim_config_default(struct ketrasim_config* config) {
  char err[128];

  ketrasim_config_parse("dm642:0xC0:2:4;hi3520:0x70:1:8", config, err, sizeof(err));
}

static int ParseNumber(const char* text, size_t len, uint32_t min, uint32_t max, uint32_t* out) {
  char buf[24], *end;
  unsigned long v;

  if (len == 0) return 0; /* keep the default */
  if (len >= sizeof(buf)) return -1;
  memcpy(buf, text, len);
  buf[len] = '\0';
  v = strtoul(buf, &end, 0);
  if (*end != '\0' || v < min || v > max) return -1;
  *out = (uint32_t)v;
  return 0;
}

static int ParseBoard(const char* text, size_t len, struct ketrasim_board_config* board, char* err,
                      size_t err_size) {
  const char* field[6] = {0};
  size_t flen[6] = {0}, i, nfields = 0;
  const char *p = text, *end = text + len;
  size_t colons = 0;

  for (i = 0; i < len; i++) colons += text[i] == ':';
  if (colons > 5) {
    snprintf(err, err_size, "board \"%.*s\": more than six fields", (int)len, text);
    return -1;
  }
  while (nfields < 6) {
    const char* colon = memchr(p, ':', (size_t)(end - p));
    const char* stop = colon ? colon : end;

    field[nfields] = p;
    flen[nfields++] = (size_t)(stop - p);
    if (!colon) break;
    p = colon + 1;
  }
  for (i = 0; i < sizeof(g_families) / sizeof(g_families[0]); i++)
    if (strlen(g_families[i].name) == flen[0] && !strncmp(g_families[i].name, field[0], flen[0])) break;
  if (i == sizeof(g_families) / sizeof(g_families[0])) {
    snprintf(err, err_size, "board \"%.*s\": unknown chip family (dm642, dm648, vs2801, hi3511, hi3520)",
             (int)len, text);
    return -1;
  }
  ketrasim_board_defaults(board, g_families[i].pci_id);
  if (ParseNumber(field[1], flen[1], 0, 0xFFFFFFFFu, &board->strap) ||
      ParseNumber(field[2], flen[2], 1, 8, &board->dsps) ||
      ParseNumber(field[3], flen[3], 1, 8, &board->channels) ||
      ParseNumber(field[5], flen[5], 0, 255, &board->board_type)) {
    snprintf(err, err_size, "board \"%.*s\": strap must be a number, dsps and channels 1 to 8, type 0 to 255",
             (int)len, text);
    return -1;
  }
  for (i = 0; i < flen[4]; i++) {
    char c = field[4][i];

    if ((c != '0' && c != '1') || i >= KETRASIM_MAX_INPUTS) {
      snprintf(err, err_size, "board \"%.*s\": signals are digits 0 or 1, one per input", (int)len, text);
      return -1;
    }
    board->signal[i] = (uint8_t)(c - '0');
  }
  return 0;
}

int ketrasim_config_parse(const char* text, struct ketrasim_config* config, char* err, size_t err_size) {
  const char* p = text;
  uint32_t dsps = 0;

  memset(config, 0, sizeof(*config));
  if (!text || !*text) {
    ketrasim_config_default(config);
    return 0;
  }
  for (;;) {
    const char* semi = strchr(p, ';');
    size_t len = semi ? (size_t)(semi - p) : strlen(p);

    if (len > 0) {
      if (config->board_count == KETRASIM_MAX_BOARDS) {
        snprintf(err, err_size, "more than %d boards", KETRASIM_MAX_BOARDS);
        return -1;
      }
      if (ParseBoard(p, len, &config->board[config->board_count], err, err_size)) return -1;
      dsps += config->board[config->board_count++].dsps;
      if (dsps > KETRASIM_MAX_DSPS) {
        snprintf(err, err_size, "more than %d DSPs on the bus", KETRASIM_MAX_DSPS);
        return -1;
      }
    }
    if (!semi) break;
    p = semi + 1;
  }
  if (config->board_count == 0) {
    snprintf(err, err_size, "no board in \"%s\"", text);
    return -1;
  }
  return 0;
}

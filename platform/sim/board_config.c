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
 * Empty fields keep the family's default. Unset, the bus holds the default: a DM642 board with
 * two DSPs of four channels and a Hi3520 board with one DSP of eight channels,
 * "dm642:0xC0:2:4;hi3520:0x70:1:8". Set and empty, the bus holds no board at all, so that a
 * program's path for a machine without boards can be tried. Example: "hi3520:0x30:1:4:1010" is one Hi3520 board of
 * BoardType 7 with four channels, inputs 1 and 3 without signal. */
#include <stddef.h>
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

/* The numeric fields of a board, by position: what each may hold. */
static const struct {
  size_t field;
  const char* name;
  uint32_t min, max;
  const char* range; /* the rule in the error message */
  size_t member;     /* offset in struct ketrasim_board_config */
} g_numbers[] = {
    {1, "strap", 0, 0xFFFFFFFFu, "a C number from 0 to 0xFFFFFFFF (0x.. for hex)",
     offsetof(struct ketrasim_board_config, strap)},
    {2, "dsps", 1, 8, "a number from 1 to 8", offsetof(struct ketrasim_board_config, dsps)},
    {3, "channels", 1, 8, "a number from 1 to 8", offsetof(struct ketrasim_board_config, channels)},
    {5, "type", 0, 255, "a number from 0 to 255", offsetof(struct ketrasim_board_config, board_type)},
};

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
    snprintf(err, err_size, "board \"%.*s\": more than six fields (family:strap:dsps:channels:signals:type)",
             (int)len, text);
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
  for (i = 0; i < sizeof(g_numbers) / sizeof(g_numbers[0]); i++) {
    const size_t f = g_numbers[i].field;

    if (ParseNumber(field[f], flen[f], g_numbers[i].min, g_numbers[i].max,
                    (uint32_t*)((char*)board + g_numbers[i].member))) {
      snprintf(err, err_size, "board \"%.*s\": %s must be %s, not \"%.*s\"", (int)len, text, g_numbers[i].name,
               g_numbers[i].range, (int)flen[f], field[f]);
      return -1;
    }
  }
  for (i = 0; i < flen[4]; i++) {
    char c = field[4][i];

    if ((c != '0' && c != '1') || i >= KETRASIM_MAX_INPUTS) {
      snprintf(err, err_size, "board \"%.*s\": signals must be digits 0 or 1, one per input (at most %d), not \"%.*s\"",
               (int)len, text, KETRASIM_MAX_INPUTS, (int)flen[4], field[4]);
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
  if (!text) {
    ketrasim_config_default(config);
    return 0;
  }
  if (!*text) return 0; /* no board */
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

/*
 * Keeps the global encode and display channel totals, zeroed together.
 */
#include "marvane/BoardModel.h"

int g_encodeChannelCount = 0;
int g_displayChannelCount = 0;

void ResetChannelNumbering() {
  g_encodeChannelCount = 0;
  g_displayChannelCount = 0;
}

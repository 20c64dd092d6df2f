/* An application in C11 that sees nothing of the SDK but its public header: it compiles with
 * -Wall -Wextra -Werror -pedantic and checks the record sizes and values its compiler sees. */
#include <marvane.h>

int main(void) {
  DS_BOARD_DETAIL detail = {0};
  detail.type = (uint32_t)INVALID_CARD_TYPE;
  if (detail.type != 0xFFFFFFFFu || sizeof detail != 68) return 1;
  if (STREAMDATA_HEADER != 0x80 || OSD_CODE_SECOND != 0x900A || CARD_ERR_INIT != 0xD0000001u) return 1;
  if (CARD_INVALID_HANDLE != 0xFFFFFFFFu || VIDEO_STANDARDS != 9) return 1;
  return 0;
}

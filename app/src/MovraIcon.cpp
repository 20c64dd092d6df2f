// The window icon of the main window and the dialogs: a white "V" on dark blue.
#include "MovraIcon.h"

// clang-format off
const char* const Movra_xpm[] = {
"16 16 3 1",
". c #101030",
"b c #1E3A8A",
"w c #FFFFFF",
"................",
".bbbbbbbbbbbbbb.",
".bwwbbbbbbbbwwb.",
".bwwbbbbbbbbwwb.",
".bwwbbbbbbbbwwb.",
".bbwwbbbbbbwwbb.",
".bbwwbbbbbbwwbb.",
".bbbwwbbbbwwbbb.",
".bbbwwbbbbwwbbb.",
".bbbbwwbbwwbbbb.",
".bbbbwwbbwwbbbb.",
".bbbbbwwwwbbbbb.",
".bbbbbwwwwbbbbb.",
".bbbbbbwwbbbbbb.",
".bbbbbbbbbbbbbb.",
"................"};
// clang-format on

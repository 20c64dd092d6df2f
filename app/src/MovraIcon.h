// The program's icon picture (XPM data), used by the main window and its dialogs.
#pragma once

extern const char* const Movra_xpm[];

// libstrell is strell_core, linked whole; this unit only gives the library a source.
#include "strell.h"

// The wire layouts shared with the client, seen from inside the server's namespace.
#pragma once

#include "../wire/NetWire.h"

namespace hoxen {
using namespace netwire;
}  // namespace hoxen

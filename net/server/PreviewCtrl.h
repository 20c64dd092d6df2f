// Entries of the registry used by the control requests and the media sender.
#pragma once

#include <cstdint>

#include "Preview.h"

namespace hoxen {

// Hands a preview start to a registration thread and waits for its verdict. address (network
// order) and port come in as the client's and go out as what the client shall use.
int StartPreview(uint32_t session, int stream, int mode, uint32_t* address, uint16_t* port);
// Removes one sink; the caller holds the stream lock.
int StopPreview(uint32_t session, int stream, int mode, uint32_t address, uint16_t port);
int StopSession(uint32_t session, uint32_t peerAddress);

int GetChannelMCastClientNum(int stream);
int GetChannelMCastDesc(int stream, SINKSTAT* out);

// The registration thread body; arg is a PREVIEW_START_ARG.
void* PreviewFunc(void* arg);

}  // namespace hoxen

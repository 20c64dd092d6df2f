// The application's preview buffer descriptor of a buffer preview (Card_StartVideoPreviewEx), as
// the public header lays it out: the frame address and the semaphore are native width.
#pragma once

#include <marvane.h>

typedef PREVIEW_BUFFER_DESC PreviewBufferDesc;

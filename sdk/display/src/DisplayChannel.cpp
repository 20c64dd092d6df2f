/*
 * Numbers each constructed channel from a shared counter, then advances it.
 */
#include "marvane/DisplayChannel.h"

#include "marvane/BoardModel.h"

CDisplayChannel::CDisplayChannel(const DisplayChannelParams& params)
    : m_params(params), m_nDisplayNumber(g_displayChannelCount++) {}

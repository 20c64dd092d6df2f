// Set video parameters: handed to the video-parameter callback when one is set.
#include "AppCallback.h"
#include "Commands.h"
#include "Preview.h"

namespace hoxen {

CSetVParamCmd::CSetVParamCmd(const uint8_t* payload, uint32_t len) {
  const SETVPARAM_REQ req = ReadPayload<SETVPARAM_REQ>(payload, len);
  m_channel = req.channel;
  for (int i = 0; i < 4; ++i) m_value[i] = req.value[i];
}

int CSetVParamCmd::Process(void* /*session*/) {
  if (CPreview::VParamCallBack cb = CPreview::Instance().VParamCallback())
    CallApp(cb, static_cast<int>(m_channel), static_cast<int>(m_value[0]), static_cast<int>(m_value[1]),
       static_cast<int>(m_value[2]), static_cast<int>(m_value[3]));
  return 0;
}

}  // namespace hoxen

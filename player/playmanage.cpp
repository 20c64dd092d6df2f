/*
 * Keeps the objects behind each port: creates them on demand, gives up the engine and media source
 * through Detach, and destroys whatever is left at exit. CheckPort fills the media source and
 * display slots first because the engine is built from both; callback tables are made separately
 * by MakeCallback. Detach empties just the engine and media source slots, so a port's display and
 * callback table stay until the manager is destroyed.
 */
#include "playmanage.h"

#include "callback.h"
#include "data.h"
#include "display.h"
#include "play.h"

#include <chrono>
#include <new>
#include <thread>

CVXPLAY_MANAGE g_cVXPlayManage;

CVXPLAY_MANAGE::CVXPLAY_MANAGE() = default;

CVXPLAY_MANAGE::~CVXPLAY_MANAGE() {
  // A file-end thread still inside its callback uses the port's callback table.
  while (m_nFileEndThreads.load(std::memory_order_acquire) > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The engine goes first, since it keeps plain pointers to the media source and display deleted
  // after it.
  for (int port = 0; port < kPorts; ++port) {
    if (CVXPlay* play = m_pPlay[port].exchange(nullptr)) {
      play->Stop();
      delete play;
    }
    delete m_pData[port].exchange(nullptr);
    delete m_pDisplay[port].exchange(nullptr);
    delete m_pCallback[port].exchange(nullptr);
  }
}

int CVXPLAY_MANAGE::CheckPort(int port, int create) {
  if (!ValidPort(port)) return 1;
  if (!create) return m_pData[port] && m_pDisplay[port] && m_pPlay[port] ? 0 : 1;
  if (!m_pData[port]) m_pData[port] = new (std::nothrow) CVXAVData;
  if (!m_pDisplay[port]) {
    // A display without its buffers would fail the port later, on the decoder's thread.
    auto* display = new (std::nothrow) CDisplay(port);
    if (display && !display->Usable()) {
      delete display;
      display = nullptr;
    }
    m_pDisplay[port] = display;
  }
  if (!m_pPlay[port] && m_pData[port] && m_pDisplay[port])
    m_pPlay[port] = new (std::nothrow) CVXPlay(port, m_pData[port], m_pDisplay[port]);
  if (m_pData[port] && m_pDisplay[port] && m_pPlay[port]) return 0;
  // A display that was made stays in its slot, so a later attempt has only the other two to
  // create.
  delete m_pData[port].exchange(nullptr);
  delete m_pPlay[port].exchange(nullptr);
  return 1;
}

CCallback* CVXPLAY_MANAGE::MakeCallback(int port) {
  if (!ValidPort(port)) return nullptr;
  if (!m_pCallback[port]) m_pCallback[port] = new CCallback(port);
  return m_pCallback[port];
}

void CVXPLAY_MANAGE::Detach(int port, CVXPlay** play, CVXAVData** data) {
  std::unique_lock<std::shared_mutex> g(m_useLock[port]);
  *play = m_pPlay[port].exchange(nullptr);
  *data = m_pData[port].exchange(nullptr);
}

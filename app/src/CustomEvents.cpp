/*
 * Routes the program's own events from whichever thread raises them to the registered handlers.
 * The three named senders pack their arguments into a wxCommandEvent and pass it to PostEvent,
 * which finds the receivers by event id. One mutex guards the handler list for registering,
 * removing and posting alike.
 */
#include "CustomEvents.h"

wxDEFINE_EVENT(wxEVT_CUSTOM_EVENT, wxCommandEvent);

CustomEvents g_customEvent;

void CustomEvents::Register(wxEvtHandler* handler, CUSTOM_EVENT_ID id) {
  // The slot is the distance from INIT_ID: ID_USBDIO_ERROR, 30002, gives 2. Ids outside the 128
  // slots are ignored.
  const int slot = static_cast<int>(id) - INIT_ID;
  if (slot < 0 || slot >= kCustomEventIdCount) return;
  CustomEventRegistration record;
  record.m_Flags[slot] = true;
  record.m_pHandler = handler;
  std::lock_guard<std::mutex> hold(m_lock);
  m_HandlerQueue.push_back(record);
}

void CustomEvents::Deregister(wxEvtHandler* handler) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (auto it = m_HandlerQueue.begin(); it != m_HandlerQueue.end();) {
    if (it->m_pHandler == handler)
      it = m_HandlerQueue.erase(it);
    else
      ++it;
  }
}

void CustomEvents::PostEvent(const wxCommandEvent& event) {
  const int slot = event.GetId() - INIT_ID;
  if (slot < 0 || slot >= kCustomEventIdCount) return;
  // Held through the whole loop, so once Deregister has returned no further event is queued to
  // that handler.
  std::lock_guard<std::mutex> hold(m_lock);
  for (const CustomEventRegistration& record : m_HandlerQueue) {
    if (record.m_Flags[slot] && record.m_pHandler) record.m_pHandler->AddPendingEvent(event);
  }
}

void CustomEvents::UsbDioTriggerEvent(unsigned index, bool state, const void* device,
                                      const std::string& devName) {
  wxCommandEvent event(wxEVT_CUSTOM_EVENT, ID_USBDIO_TRIGGER);
  event.SetInt(static_cast<int>(index));
  event.SetExtraLong(state ? 1 : 0);
  // Only the pointer travels with the event, so the device must outlive its handling if the
  // receiver follows it.
  event.SetClientData(const_cast<void*>(device));
  event.SetString(wxString::FromUTF8(devName));
  PostEvent(event);
}

void CustomEvents::UsbDioErrorEvent(int error, const void* device) {
  wxCommandEvent event(wxEVT_CUSTOM_EVENT, ID_USBDIO_ERROR);
  event.SetInt(error);
  event.SetClientData(const_cast<void*>(device));
  PostEvent(event);
}

void CustomEvents::UpdateProgressUIDialog(const wxString& text, bool appendToCurrentLine) {
  wxCommandEvent event(wxEVT_CUSTOM_EVENT, ID_UPDATE_PROGRESSUIDLG);
  event.SetString(text);
  event.SetInt(appendToCurrentLine ? 1 : 0);
  PostEvent(event);
}

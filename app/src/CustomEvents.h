// The program's own command events and the dispatcher that hands them to the windows that asked
// for them. Any thread may post (the USB I/O worker does); the events are queued into each
// receiver's pending-event queue and handled later on the GUI thread.
#pragma once

#include <deque>
#include <mutex>
#include <string>

#include <wx/event.h>

enum CUSTOM_EVENT_ID {
  INIT_ID = 30000,
  ID_UPDATE_PROGRESSUIDLG = INIT_ID,  // string: progress text; int: 1 = append to the current line
  ID_USBDIO_TRIGGER = 30001,          // int: input index; extra long: new state; client data: device;
                                      // string: devName of the module that raised it
  ID_USBDIO_ERROR = 30002,            // int: error code; client data: device
};
constexpr int kCustomEventIdCount = 128;  // ids INIT_ID .. INIT_ID + 127 can be registered

wxDECLARE_EVENT(wxEVT_CUSTOM_EVENT, wxCommandEvent);

struct CustomEventRegistration {
  bool m_Flags[kCustomEventIdCount] = {};
  wxEvtHandler* m_pHandler = nullptr;  // not owned
};

class CustomEvents {
 public:
  using HandlerQueueType = std::deque<CustomEventRegistration>;

  // Adds one record for handler and id; registering a pair twice delivers each event twice.
  void Register(wxEvtHandler* handler, CUSTOM_EVENT_ID id);
  // Removes every record of handler.
  void Deregister(wxEvtHandler* handler);
  // Queues a copy of event to each handler registered for its id, in registration order.
  void PostEvent(const wxCommandEvent& event);

  void UsbDioTriggerEvent(unsigned index, bool state, const void* device, const std::string& devName);
  void UsbDioErrorEvent(int error, const void* device);
  void UpdateProgressUIDialog(const wxString& text, bool appendToCurrentLine);

 private:
  // Registrations change on the GUI thread while the USB worker may be posting (a progress
  // dialog is destroyed while a module runs), so the queue is guarded.
  std::mutex m_lock;
  HandlerQueueType m_HandlerQueue;
};

extern CustomEvents g_customEvent;

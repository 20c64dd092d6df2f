// The layout file: with VEXLOCC_LAYOUT naming a file, the main window writes the screen
// rectangle, visibility and label of the controls a tester clicks and samples, one per line:
// "<name> <x> <y> <width> <height> <shown 0|1> <label>".
#include <cstdlib>

#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/ffile.h>
#include <wx/filefn.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "Mainframe.h"

namespace {

wxString Line(const wxString& name, const wxWindow* window, const wxString& label) {
  const wxRect rect = window->GetScreenRect();
  wxString text = label;
  text.Replace("\n", " ");
  return wxString::Format("%s %d %d %d %d %d %s\n", name, rect.x, rect.y, rect.width, rect.height,
                          window->IsShownOnScreen() ? 1 : 0, text);
}

}  // namespace

void Mainframe::WriteLayoutFile() const {
  const char* path = std::getenv("VEXLOCC_LAYOUT");
  // Before the window is first shown its controls have no place on the screen to ask for (the
  // toolkit logs a complaint for each); the show writes the file.
  if (!path || !*path || !m_mainPanel || !IsShown()) return;
  wxString out;
  out += Line("client", m_mainPanel, GetTitle());
  if (GetMenuBar()) out += Line("menubar", GetMenuBar(), wxEmptyString);
  out += Line("board_choice", m_availDVRBoards_combo, m_availDVRBoards_combo->GetStringSelection());
  out += Line("info_panel", m_vexloInfoPanel, wxEmptyString);
  out += Line("usbdio_panel", m_usbDioPanel, wxEmptyString);
  out += Line("video_grid", m_mainVideoPanel, wxEmptyString);
  const std::pair<const char*, const wxStaticText*> values[] = {
      {"serial", m_SerialNumber_text},
      {"video_inputs", m_videoInputCount_text},
      {"video_outputs", m_spotMonitorCount_text},
      {"audio_inputs", m_audioInputCount_text},
      {"audio_outputs", m_audioOutputCount_text},
      {"encoders", m_encoderCount_text},
      {"decoders", m_decodersCount_text},
      {"standard", m_videoStandard_text},
  };
  for (const auto& [name, text] : values) out += Line(name, text, text->GetLabel());
  for (int i = 0; i < 16; ++i) {
    out += Line(wxString::Format("panel%d", i + 1), m_videoInputPanel[i], wxEmptyString);
    out += Line(wxString::Format("preview%d", i + 1), m_videoDisplayPanel[i], wxEmptyString);
    out += Line(wxString::Format("title%d", i + 1), m_videoInputChannelStatic[i],
                m_videoInputChannelStatic[i]->GetLabel());
    out += Line(wxString::Format("input%d", i + 1), m_videoInputChannelDisplay[i],
                m_videoInputChannelDisplay[i]->GetLabel());
    out += Line(wxString::Format("strip%d", i + 1), m_videoDetectedCh[i], m_videoDetectedCh[i]->GetLabel());
  }
  out += Line("usbdio_hint", m_multipleUsbDioSelectionText_static,
              m_multipleUsbDioSelectionText_static->GetLabel());
  out += Line("usbdio_choice", m_usbDioComboBox, m_usbDioComboBox->GetValue());
  out += Line("usbdio_choice_enabled", m_usbDioComboBox, m_usbDioComboBox->IsEnabled() ? "1" : "0");
  const auto* usbBox = wxDynamicCast(m_usbDioPanel->GetSizer(), wxStaticBoxSizer);
  out += Line("usbdio_box", m_usbDioPanel, usbBox ? usbBox->GetStaticBox()->GetLabel() : wxString());
  const std::pair<const char*, const wxStaticText*> usbValues[] = {
      {"usbdio_serial", m_usbDioSerialNumberStatic}, {"usbdio_firmware", m_usbDioFWVersionStatic},
      {"usbdio_hardware", m_usbDioHWVersionStatic},  {"usbdio_inputs", m_usbDioInputCountStatic},
      {"usbdio_outputs", m_usbDioOutputCountStatic},
  };
  for (const auto& [name, text] : usbValues) out += Line(name, text, text->GetLabel());
  for (int i = 0; i < 16; ++i) {
    out += Line(wxString::Format("usbdio_in%d", i + 1), m_usbDioInputPanel[i], m_triggerInput[i]->GetLabel());
    out += Line(wxString::Format("usbdio_out%d", i + 1), m_usbDioOutputCheckbox[i],
                m_usbDioOutputCheckbox[i]->GetValue() ? "1" : "0");
    out += Line(wxString::Format("usbdio_outcell%d", i + 1), m_usbDioOutputPanel[i], wxEmptyString);
  }
  // Written whole under a temporary name, so that a reader never sees half a file.
  const wxString temporary = wxString(path) + ".part";
  {
    wxFFile file(temporary, "w");
    if (!file.IsOpened()) return;
    file.Write(out);
  }
  wxRenameFile(temporary, path, true);
}

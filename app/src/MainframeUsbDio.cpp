// The main window's USB I/O panel: filling it from the module on show, following its inputs,
// driving its outputs from the check boxes, switching modules, and the signal-log entries of
// triggers and errors. The module's worker reaches these only through custom events.
#include <algorithm>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

#include "CustomEvents.h"
#include "LogFiles.h"
#include "Mainframe.h"
#include "UsbDioBridge.h"
#include "UsbDioPanelPlan.h"

namespace {

wxColour LabelColour(UsbDioInputLabel::Colour colour) {
  return colour == UsbDioInputLabel::Colour::kGreen ? *wxGREEN : *wxRED;
}

// Sets an input label when its text differs; an unchanged label is not touched. True when set.
bool ApplyInputLabel(wxStaticText* label, const UsbDioInputLabel& look) {
  if (!label || label->GetLabel() == look.text) return false;
  label->SetForegroundColour(LabelColour(look.colour));
  label->SetLabel(look.text);
  if (wxSizer* sizer = label->GetContainingSizer()) sizer->Layout();
  return true;
}

}  // namespace

void Mainframe::UpdateUsbDioUI() {
  if (m_currentUsbDioIndex < 0 || static_cast<size_t>(m_currentUsbDioIndex) >= m_usbDioDeviceList.size())
    return;
  m_usbDioDevice.close();
  const bool several = m_usbDioDeviceList.size() > 1;
  const int err = m_usbDioDevice.open(m_usbDioDeviceList[static_cast<size_t>(m_currentUsbDioIndex)]);
  if (err != 0) {
    LogUsbDioError(err, &m_usbDioDevice);
    // With another module to pick, the chooser stays; alone, the whole panel goes.
    if (several) {
      ShowUsbDioValues(false);
      m_multipleUsbDioSelectionText_static->Show();
      m_usbDioComboBox->Enable(true);
      FitUsbDioPanel();
    } else {
      m_usbDioPanel->Hide();
      m_mainPanel->Layout();
    }
    return;
  }
  m_usbDioPanel->Show();
  ShowUsbDioValues(true);
  m_multipleUsbDioSelectionText_static->Show(several);
  m_usbDioComboBox->Enable(several);

  const wxString name = wxString::FromUTF8(m_usbDioDevice.Id());
  if (auto* box = wxDynamicCast(m_usbDioPanel->GetSizer(), wxStaticBoxSizer))
    box->GetStaticBox()->SetLabel(name);
  m_multipleUsbDioSelectionText_static->SetLabel(
      wxString::Format(_("More than one %s board has been detected. To view other boards, please select from "
                         "the detected boards below."),
                       name));
  m_multipleUsbDioSelectionText_static->Wrap(300);

  m_usbDioSerialNumberStatic->SetLabel(wxString::FromUTF8(m_usbDioDevice.serialNumber()));
  m_usbDioFWVersionStatic->SetLabel(wxString::FromUTF8(m_usbDioDevice.firmwareVersion()));
  m_usbDioHWVersionStatic->SetLabel(wxString::FromUTF8(m_usbDioDevice.hardwareVersion()));

  UsbDioBridgeServe(m_usbDioDevice.devName());
  m_usbDioDevice.onTrigger(UsbDioTriggerCallback);
  m_usbDioDevice.onError(UsbDioErrorCallback);
  // A worker that does not start leaves the labels as the open read them; the log says why.
  if (const int run = m_usbDioDevice.run(); run != 0) LogUsbDioError(run, &m_usbDioDevice);

  const int inputs = m_usbDioDevice.numInputs();
  m_usbDioInputCountStatic->SetLabel(wxString::Format("%d", inputs));
  for (int k = 0; k < kUsbDioCellCount; ++k) m_usbDioInputPanel[k]->Show(UsbDioCellShown(k, inputs));
  UpdateUsbDioInputAlarmState();

  const int outputs = m_usbDioDevice.numOutputs();
  m_usbDioOutputCountStatic->SetLabel(wxString::Format("%d", outputs));
  for (int k = 0; k < kUsbDioCellCount; ++k) m_usbDioOutputPanel[k]->Show(UsbDioCellShown(k, outputs));
  UpdateUsbDioOutputState();

  FitUsbDioPanel();
}

// Everything of the panel below the hint and the chooser: the values, the counts and the cells.
void Mainframe::ShowUsbDioValues(bool show) {
  for (wxSizerItem* item : m_usbDioPanel->GetSizer()->GetChildren()) {
    if (item->GetWindow() == m_multipleUsbDioSelectionText_static) continue;
    if (item->GetSizer() && item->GetSizer()->GetItem(m_usbDioComboBox)) continue;
    item->Show(show);
  }
}

void Mainframe::FitUsbDioPanel() {
  m_usbDioPanel->InvalidateBestSize();
  m_usbDioPanel->GetSizer()->Fit(m_usbDioPanel);
  if (wxSizer* column = m_usbDioPanel->GetContainingSizer()) column->Layout();
  // Without a board the window keeps its small start size, which may be narrower than the panel's
  // cells: it grows so that no cell is cut off or squeezed onto its neighbour.
  if (m_initializedVexloBoards.empty()) {
    const wxSize need = m_mainPanel->GetSizer()->GetMinSize();
    const wxSize have = GetClientSize();
    if (need.GetWidth() > have.GetWidth() || need.GetHeight() > have.GetHeight())
      SetClientSize(std::max(need.GetWidth(), have.GetWidth()), std::max(need.GetHeight(), have.GetHeight()));
  }
  m_mainPanel->Layout();
  WriteLayoutFile();
}

void Mainframe::UpdateUsbDioInputAlarmState() {
  // The labels may be gone (the exit sequence empties the vector) while the worker still runs.
  for (int i = 0; i < m_usbDioDevice.numInputs() && static_cast<size_t>(i) < m_usbDioInputStaticText.size();
       ++i) {
    if (const auto look = UsbDioLabelForState(m_usbDioDevice.inputState(static_cast<unsigned>(i))))
      ApplyInputLabel(m_usbDioInputStaticText[static_cast<size_t>(i)], *look);
  }
}

void Mainframe::UpdateAfterUsbDioTrigger(int index, bool state, const wxString& raisedBy) {
  // A trigger of the module shown before a switch still sits in the queue: not this panel's.
  if (raisedBy != wxString::FromUTF8(m_usbDioDevice.devName())) return;
  if (static_cast<unsigned>(index) >= m_usbDioInputStaticText.size()) return;
  if (ApplyInputLabel(m_usbDioInputStaticText[static_cast<size_t>(index)], UsbDioLabelForTrigger(state)))
    WriteLayoutFile();
}

void Mainframe::UpdateUsbDioOutputState() {
  const auto changes = UsbDioOutputChanges(
      m_usbDioDevice.numOutputs(), [this](unsigned i) { return m_usbDioDevice.output(i); },
      [this](int i) { return m_usbDioOutputCheckBox[static_cast<size_t>(i)]->GetValue(); });
  for (const auto& [index, on] : changes) {
    wxCheckBox* box = m_usbDioOutputCheckBox[static_cast<size_t>(index)];
    box->SetValue(on);
    if (wxSizer* sizer = box->GetContainingSizer()) sizer->Layout();
  }
}

void Mainframe::LogUsbDioError(int error, const UsbDioDevice* device) {
  const std::string entry = UsbDioErrorEntry(error, device != nullptr);
  if (entry.empty()) return;
  WriteToFile(wxString::FromUTF8(entry), false, g_signalLogFileNameStr);
}

void Mainframe::OnUsbDioOutputCheckboxClick(wxCommandEvent& event) {
  const int index = event.GetId() - ID_USBDIO_OUTPUT_CHECKBOX1;
  if (index >= 0 && index < m_usbDioDevice.numOutputs()) {
    const bool on = event.GetInt() != 0;
    // A setter only changes the module object's image, which its worker writes to the module:
    // with the worker stopped (a module unplugged or failed) the output would never get there.
    const int result = m_usbDioDevice.isRunning() ? m_usbDioDevice.setOutput(static_cast<unsigned>(index), on)
                                                  : m_usbDioDevice.status();
    if (result != ERROR_NONE) {
      // The box shows what the module has, not what was asked of it.
      m_usbDioOutputCheckbox[static_cast<size_t>(index)]->SetValue(!on);
      LogUsbDioError(result, &m_usbDioDevice);
    }
  }
  if (m_videoDisplayPanel[0]) m_videoDisplayPanel[0]->SetFocus();
  event.Skip();
}

void Mainframe::OnUsbDioComboboxSelected(wxCommandEvent& event) {
  m_currentUsbDioIndex = event.GetSelection();
  UpdateUsbDioUI();
  event.Skip();
}

void Mainframe::OnCustomEvent(wxCommandEvent& event) {
  auto* device = static_cast<UsbDioDevice*>(event.GetClientData());
  switch (event.GetId()) {
    case ID_USBDIO_TRIGGER: {
      const int index = event.GetInt();
      const bool active = event.GetExtraLong() == 1;
      UpdateAfterUsbDioTrigger(index, active, event.GetString());
      WriteToFile(wxString::FromUTF8(UsbDioTriggerEntry(index, active)), false, g_signalLogFileNameStr);
      break;
    }
    case ID_USBDIO_ERROR:
      LogUsbDioError(event.GetInt(), device);
      break;
    default:
      break;
  }
}

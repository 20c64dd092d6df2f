// The control center's log files in the user's documents directory: the action log, the signal
// log (USB I/O triggers and errors) and an SDK debug log that is created empty and never written.
#pragma once

#include <wx/string.h>

extern const wxString g_actionLogFileNameStr;    // "VexloCC_debug.log"
extern const wxString g_signalLogFileNameStr;    // "VexloCC_signals.log"
extern const wxString g_SDKDebugLogFileNameStr;  // "VexloCC_SDK_debug.log"

// The full path of fileName: documents directory, native separator, name.
wxString LogFilePath(const wxString& fileName);

// Creates the file, or empties an existing one, with mode 0666 before the umask; true on success.
bool InitTextFile(const wxString& fileName);

// Appends to an existing, writable file (else nothing). The action and signal logs hold one entry
// per line, "[<local date and time>]: text\r\n"; appendToCurrentLine continues the last line with a
// blank and text. Any other file gets the text alone (with a blank before it when continued).
void WriteToFile(const wxString& text, bool appendToCurrentLine, const wxString& fileName);

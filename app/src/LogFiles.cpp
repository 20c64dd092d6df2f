#include "LogFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <wx/datetime.h>
#include <wx/ffile.h>
#include <wx/filename.h>
#include <wx/stdpaths.h>

const wxString g_actionLogFileNameStr = "VexloCC_debug.log";
const wxString g_signalLogFileNameStr = "VexloCC_signals.log";
const wxString g_SDKDebugLogFileNameStr = "VexloCC_SDK_debug.log";

wxString LogFilePath(const wxString& fileName) {
  return wxStandardPaths::Get().GetDocumentsDir() + wxFileName::GetPathSeparator() + fileName;
}

bool InitTextFile(const wxString& fileName) {
  const int fd = ::open(LogFilePath(fileName).fn_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

void WriteToFile(const wxString& text, bool appendToCurrentLine, const wxString& fileName) {
  const wxString path = LogFilePath(fileName);
  if (!wxFileName::FileExists(path) || !wxFileName::IsFileWritable(path)) return;
  wxString entry;
  if (appendToCurrentLine)
    entry = " " + text;
  else if (fileName == g_actionLogFileNameStr || fileName == g_signalLogFileNameStr)
    entry = "\r\n[" + wxDateTime::Now().Format() + "]: " + text;
  else
    entry = text;
  wxFFile file(path, "ab");
  if (file.IsOpened()) file.Write(entry);
}

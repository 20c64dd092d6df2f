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
  const bool entries = fileName == g_actionLogFileNameStr || fileName == g_signalLogFileNameStr;
  wxFFile file(path, "r+b");
  if (!file.IsOpened() || !file.SeekEnd()) return;
  if (!entries) {
    file.Write(appendToCurrentLine ? " " + text : text);
    return;
  }
  // Every entry of the two logs is a whole line ending in CR LF; a continuation goes in front of
  // the last line's ending, so that it stays on that line and the file still ends with a line end.
  const wxString end = "\r\n";
  const wxFileOffset length = file.Length();
  bool endsWithLine = false;
  if (length >= 2 && file.Seek(length - 2)) {
    char last[2] = {};
    endsWithLine = file.Read(last, 2) == 2 && last[0] == '\r' && last[1] == '\n';
  }
  if (appendToCurrentLine && endsWithLine)
    file.Seek(length - 2);
  else
    file.SeekEnd();
  file.Write((appendToCurrentLine ? " " + text : "[" + wxDateTime::Now().Format() + "]: " + text) + end);
}

// INI file loading and locked whole-file updates over Boost property_tree.
#include "usbdio/ini_file.h"

#include <boost/property_tree/ini_parser.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// Keeps INI settings in an in-memory property tree and saves changes by replacing the whole file.
// Reads and set touch only memory; put goes through update, which locks the file, reloads it,
// applies the edit and writes the result. The reload discards earlier unsaved set calls, so edits
// meant to last belong inside the update callback.
std::string parentDirectory(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "a.ini" gives ".", "/a.ini" gives "/", and "/etc/x/a.ini" gives "/etc/x".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

boost::property_tree::ptree::path_type keyPath(const std::string& section, const std::string& key) {
  // '/' never appears in a section or key name of this file, unlike '.'.
  return boost::property_tree::ptree::path_type(section + "/" + key, '/');
}

}  // namespace

IniFile::IniFile(const std::string& fileName) { open(fileName); }

bool IniFile::open(const std::string& fileName) {
  m_fileName = fileName;
  m_props.clear();
  m_unreadable = false;
  if (!exists(fileName)) return true;  // the first put creates it
  try {
    boost::property_tree::ini_parser::read_ini(fileName, m_props);
  } catch (const boost::property_tree::ptree_error& e) {
    fprintf(stderr, "usbdio: settings file %s not used: %s\n", fileName.c_str(), e.what());
    // A failed parse leaves no settings in use, so every get falls back to its default.
    m_props.clear();
    m_unreadable = true;
    return false;
  }
  return true;
}

bool IniFile::exists(const std::string& fileName) {
  struct stat st;
  return ::stat(fileName.c_str(), &st) == 0;
}

std::string IniFile::get(const std::string& section, const std::string& key, const std::string& def) const {
  return m_props.get<std::string>(keyPath(section, key), def);
}

bool IniFile::put(const std::string& section, const std::string& key, const std::string& value) {
  return update([&](IniFile& file) {
    file.set(section, key, value);
    return true;
  });
}

void IniFile::set(const std::string& section, const std::string& key, const std::string& value) {
  m_props.put(keyPath(section, key), value);
}

bool IniFile::update(const std::function<bool(IniFile&)>& edit) {
  const std::string dir = parentDirectory(m_fileName);
  // Only the last directory level is created; a missing grandparent makes the update fail.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  // The lock is on the file itself. An update replaces the file, so a lock that was granted on
  // a file meanwhile replaced guards nothing: it is let go and taken on the file now there.
  int fd = -1;
  for (;;) {
    // O_CREAT gives the first update a file to lock, and O_CLOEXEC keeps the descriptor, and with
    // it the lock, from passing to an executed program.
    fd = ::open(m_fileName.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    int locked;
    do {
      locked = flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    struct stat held, current;
    if (locked != 0) {
      ::close(fd);
      return false;
    }
    if (fstat(fd, &held) == 0 && ::stat(m_fileName.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
        held.st_ino == current.st_ino)
      break;
    ::close(fd);
  }
  // Rereading under the lock keeps changes saved by other processes. A file that fails to parse
  // stops here, before the edit, and is not overwritten. An edit returning false means nothing to
  // save and still counts as success.
  const bool ok = open(m_fileName) && (!edit(*this) || write());
  ::close(fd);  // lets the lock go, after the new file is in place
  return ok;
}

template <>
int IniFile::get<int>(const std::string& section, const std::string& key, const int& def) const {
  const auto text = m_props.get_optional<std::string>(keyPath(section, key));
  if (!text) return def;
  errno = 0;
  char* end = nullptr;
  const long value = strtol(text->c_str(), &end, 10);
  // Text with no leading number or a value outside int gives the default, but trailing text is
  // ignored: "12ms" reads as 12.
  if (end == text->c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return def;
  return static_cast<int>(value);
}

template <>
bool IniFile::put<int>(const std::string& section, const std::string& key, const int& value) {
  return put(section, key, std::to_string(value));
}

template <>
void IniFile::set<int>(const std::string& section, const std::string& key, const int& value) {
  set(section, key, std::to_string(value));
}

bool IniFile::write() const {
  std::ostringstream text;
  try {
    boost::property_tree::ini_parser::write_ini(text, m_props);
  } catch (const boost::property_tree::ptree_error&) {
    return false;
  }
  const std::string content = text.str();

  mode_t mode = 0644;
  struct stat st;
  // mkstemp creates a file private to its owner, so the mode of the existing file is carried over
  // to the replacement.
  if (::stat(m_fileName.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // The temporary file sits in the same directory because rename replaces atomically only within
  // one file system.
  std::string tmp = m_fileName + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return false;
  bool ok = fchmod(fd, mode) == 0;
  for (size_t done = 0; ok && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write continues from where it stopped; a zero return counts as failure, or the loop
    // could spin forever.
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the settings name on an
  // incomplete file.
  ok = ok && fsync(fd) == 0;
  // The close comes first in the expression so that it also runs after an earlier failure.
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(name.data(), m_fileName.c_str()) == 0;
  if (!ok) ::unlink(name.data());
  return ok;
}

bool IniFile::remove() {
  m_props.clear();
  // The settings in memory are gone even when the unlink fails, which includes a file that does
  // not exist.
  if (::unlink(m_fileName.c_str()) != 0) return false;
  m_unreadable = false;
  return true;
}

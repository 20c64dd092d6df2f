// A small INI file wrapper: loads the file into a property tree and rewrites the whole file for
// each update. An update holds an exclusive advisory lock (flock) on the file while it reads the
// file afresh, applies its changes and writes the result once to a temporary file beside it that
// replaces it in one rename: a reader never sees half a file, and two processes updating at once
// each keep the other's changes. A file that could not be parsed is never overwritten.
#pragma once

#include <boost/property_tree/ptree.hpp>

#include <functional>
#include <string>
#include <type_traits>

class IniFile {
 public:
  explicit IniFile(const std::string& fileName);

  // False when the file exists but cannot be read or parsed; the object then behaves as an
  // empty file that cannot be written.
  bool open(const std::string& fileName);
  static bool exists(const std::string& fileName);

  std::string get(const std::string& section, const std::string& key, const std::string& def) const;
  // One value, written at once (an update of its own).
  bool put(const std::string& section, const std::string& key, const std::string& value);

  // Locks the file, reads it afresh and lets `edit` change the values read (with set); when
  // `edit` returns true, the result is written once. False when the file could not be locked,
  // read or written.
  bool update(const std::function<bool(IniFile&)>& edit);
  // Within update's edit: changes a value of the copy that is written.
  void set(const std::string& section, const std::string& key, const std::string& value);

  // get<int>: the stored text read as a decimal integer; the default when the key is absent or
  // its text does not start with an integer.
  template <typename T>
  T get(const std::string& section, const std::string& key, const std::common_type_t<T>& def) const;
  template <typename T>
  bool put(const std::string& section, const std::string& key, const std::common_type_t<T>& value);
  template <typename T>
  void set(const std::string& section, const std::string& key, const std::common_type_t<T>& value);

  bool remove();

  const std::string& fileName() const { return m_fileName; }
  bool writable() const { return !m_unreadable; }

 private:
  bool write() const;

  std::string m_fileName;
  boost::property_tree::ptree m_props;
  bool m_unreadable = false;  // the file on disk is not ours to replace
};

template <>
int IniFile::get<int>(const std::string& section, const std::string& key, const int& def) const;
template <>
bool IniFile::put<int>(const std::string& section, const std::string& key, const int& value);
template <>
void IniFile::set<int>(const std::string& section, const std::string& key, const int& value);

// A small INI file wrapper: loads the file into a property tree and rewrites the whole file after
// every change. Writes go to a temporary file beside it that replaces it in one rename, so a
// reader never sees half a file; a file that could not be parsed is never overwritten.
#pragma once

#include <boost/property_tree/ptree.hpp>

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
    bool put(const std::string& section, const std::string& key, const std::string& value);

    // get<int>: the stored text read as a decimal integer; the default when the key is absent or
    // its text does not start with an integer.
    template <typename T>
    T get(const std::string& section, const std::string& key, const std::common_type_t<T>& def) const;
    template <typename T>
    bool put(const std::string& section, const std::string& key, const std::common_type_t<T>& value);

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

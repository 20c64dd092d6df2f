// The port manager: the objects behind each of the 128 ports, the API mutex and the few words
// the whole library shares.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

class CVXPlay;
class CVXAVData;
class CDisplay;
class CCallback;

constexpr int kPorts = 128;
constexpr int SOUND_OWNER_NONE = -1;
constexpr int SOUND_OWNER_MIX = -2;
constexpr uint32_t kRecordHeadLength = 128;

class CVXPLAY_MANAGE {
 public:
  CVXPLAY_MANAGE();
  ~CVXPLAY_MANAGE();
  CVXPLAY_MANAGE(const CVXPLAY_MANAGE&) = delete;
  CVXPLAY_MANAGE& operator=(const CVXPLAY_MANAGE&) = delete;

  // 0 when the port has (create 0) or now has (create 1) its media source, output object and
  // play engine; 1 otherwise.
  int CheckPort(int port, int create);
  uint32_t GetSdkVersion() const { return m_dwVersion; }

  static bool ValidPort(long port) { return port >= 0 && port < kPorts; }
  CVXPlay* Play(long port) const { return ValidPort(port) ? m_pPlay[port].load() : nullptr; }
  CVXAVData* Data(long port) const { return ValidPort(port) ? m_pData[port].load() : nullptr; }
  CDisplay* Display(long port) const { return ValidPort(port) ? m_pDisplay[port].load() : nullptr; }
  CCallback* Callback(long port) const { return ValidPort(port) ? m_pCallback[port].load() : nullptr; }
  // The port's callback table, made on first use.
  CCallback* MakeCallback(int port);
  // Takes the play engine and media source out of the port's slots, once no call that runs
  // without the API lock uses them; the caller deletes them.
  void Detach(int port, CVXPlay** play, CVXAVData** data);
  // Held by the exports that run without the API lock for as long as they use the port's
  // objects; Detach waits for it.
  std::shared_lock<std::shared_mutex> Use(int port) {
    return std::shared_lock<std::shared_mutex>(m_useLock[port]);
  }

  std::atomic<int> m_nSoundOwner{SOUND_OWNER_NONE};
  // File-end callback threads not yet finished; the objects outlive them.
  std::atomic<int> m_nFileEndThreads{0};
  int m_nPicQuality[kPorts] = {};
  std::mutex m_apiMutex;  // serialises the exports; not recursive

 private:
  const uint32_t m_dwVersion = 0x02110928;
  std::atomic<CVXPlay*> m_pPlay[kPorts] = {};
  std::atomic<CVXAVData*> m_pData[kPorts] = {};
  std::atomic<CDisplay*> m_pDisplay[kPorts] = {};
  std::atomic<CCallback*> m_pCallback[kPorts] = {};
  std::shared_mutex m_useLock[kPorts];
};

extern CVXPLAY_MANAGE g_cVXPlayManage;

// The process-wide list of user messages received from clients, oldest first, until the
// user-message thread hands them to the application or they expire.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Command.h"

namespace hoxen {

class CSession;

class CUserCustomCmd : public CCommand {
 public:
  static CUserCustomCmd* Instance();

  // Appends a copy of the message; 0, or 1 when the list is at its bound (the message is
  // refused and counted).
  int AddMsg(const uint8_t* data, uint32_t len, CSession* session);
  int AddMsg(const uint8_t* data, uint32_t len, uint32_t senderAddress);
  // Takes the oldest message: 0 taken, 1 empty. dst holds at least 512000 bytes.
  int ReadLastMsg(uint8_t* dst, uint32_t* len, uint32_t& address);
  int ClearupMsgList();

  uint32_t Refused() const { return m_refused.load(); }

  static constexpr uint32_t kMaxMessages = 256;
  static constexpr uint64_t kMaxBytes = 8u << 20;
  static constexpr int64_t kExpirySeconds = 6;

  static CUserCustomCmd* m_pUserCustomMsg;

 private:
  CUserCustomCmd() = default;
  struct Node {
    uint8_t* data;
    int64_t arrival;
    uint32_t address;
    uint32_t length;
    Node* next;
  };
  std::mutex m_lock;
  Node* m_head = nullptr;
  Node* m_tail = nullptr;
  uint32_t m_count = 0;
  uint64_t m_bytes = 0;
  std::atomic<uint32_t> m_refused{0};
};

}  // namespace hoxen

/*
 * A linked queue under one mutex: AddMsg copies a message in at the tail, ReadLastMsg copies the
 * head out and frees it. The accept thread runs ClearupMsgList before it waits for each
 * connection, and the user-message thread reads one message about every 100 ms. Head, tail, count
 * and byte total change together under m_lock.
 */
#include "UserCustomCmd.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "NetUtil.h"
#include "NetWire.h"
#include "Session.h"

namespace hoxen {

CUserCustomCmd* CUserCustomCmd::m_pUserCustomMsg = nullptr;

CUserCustomCmd* CUserCustomCmd::Instance() {
  // Made once, whichever thread comes first; lives until the process ends.
  static CUserCustomCmd* list = m_pUserCustomMsg = new CUserCustomCmd();
  return list;
}

int CUserCustomCmd::AddMsg(const uint8_t* data, uint32_t len, CSession* session) {
  return AddMsg(data, len, session ? session->PeerAddress() : 0);
}

int CUserCustomCmd::AddMsg(const uint8_t* data, uint32_t len, uint32_t senderAddress) {
  if (len > kMaxMsgPayload) len = kMaxMsgPayload;
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> lock(m_lock);
  // Either bound refuses: a 257th message, or a byte total above 8388608; reaching exactly that
  // total still fits.
  if (m_count >= kMaxMessages || m_bytes + len > kMaxBytes) {
    ++m_refused;
    return 1;
  }
  auto* node = new (std::nothrow) Node{nullptr, now, senderAddress, len, nullptr};
  if (node && len) node->data = static_cast<uint8_t*>(malloc(len));
  // A node without its payload is deleted before it is linked, so a failed allocation leaves the
  // list unchanged.
  if (!node || (len && !node->data)) {
    delete node;
    ++m_refused;
    return 1;
  }
  if (len) memcpy(node->data, data, len);
  (m_tail ? m_tail->next : m_head) = node;
  m_tail = node;
  ++m_count;
  m_bytes += len;
  return 0;
}

int CUserCustomCmd::ReadLastMsg(uint8_t* dst, uint32_t* len, uint32_t& address) {
  std::lock_guard<std::mutex> lock(m_lock);
  Node* node = m_head;
  if (!node) return 1;
  if (node->length) memcpy(dst, node->data, node->length);
  *len = node->length;
  address = node->address;
  m_head = node->next;
  if (!m_head) m_tail = nullptr;
  --m_count;
  m_bytes -= node->length;
  free(node->data);
  delete node;
  return 0;
}

int CUserCustomCmd::ClearupMsgList() {
  const int64_t now = NowSeconds();
  std::lock_guard<std::mutex> lock(m_lock);
  // link addresses the pointer that leads to the current node, so head and inner nodes unlink
  // alike.
  Node** link = &m_head;
  m_tail = nullptr;
  while (Node* node = *link) {
    if (now - node->arrival >= kExpirySeconds) {
      *link = node->next;
      --m_count;
      m_bytes -= node->length;
      free(node->data);
      delete node;
    } else {
      m_tail = node;
      link = &node->next;
    }
  }
  return 0;
}

}  // namespace hoxen

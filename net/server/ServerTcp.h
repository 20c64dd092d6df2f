// The two listening TCP sockets of the server: control port and data port.
#pragma once

#include <cstdint>

namespace hoxen {

class CServerTcp {
 public:
  virtual ~CServerTcp();

  int Create(uint16_t port);
  int Bind();
  int Listen();
  int Accept();  // blocks on the control socket
  int GetSocket(int* socket) const;
  // Wakes a blocked Accept without closing anything yet.
  void Shutdown();
  int Close();

  int DataSocket() const { return m_data; }
  uint16_t DataPort() const { return m_dataPort; }  // the port the data socket is bound to
  // Peer of the last accepted connection, network byte order.
  uint32_t PeerAddress() const { return m_peerAddress; }

 private:
  int m_control = -1;
  int m_data = -1;
  int m_accepted = -1;
  uint16_t m_controlPort = 0;
  uint16_t m_dataPort = 0;
  uint32_t m_peerAddress = 0;
};

}  // namespace hoxen

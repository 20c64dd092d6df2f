// Hands the connections on the data port to the registrations that wait for them.
//
// A data connection says nothing about who made it: it belongs to the registration waiting for
// a connection from its peer's address. So the waits of one client address follow one another,
// in the order they came, while registrations of other addresses wait at the same time on the
// same listening socket; whichever of them finds connections pending accepts them all and gives
// each to the waiter of its address, or closes it when none waits for that address. A client
// that never connects thus holds up the other clients of its address (behind one NAT, say) for
// as long as the wait lasts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace hoxen {

// One registration that needs a data connection from its client.
struct DataWaiter {
  DataWaiter(uint32_t addressOf, uint32_t sessionOf, int streamOf, int modeOf)
      : address(addressOf), session(sessionOf), stream(streamOf), mode(modeOf) {}
  const uint32_t address;  // network byte order
  const uint32_t session;
  const int stream;
  const int mode;
  int fd = -1;             // a connection handed over and not yet taken
  bool accepting = false;  // the client was told the port: connections from the address are ours
  bool ended = false;      // the session ended or the client stopped the preview: register nothing
};

class CDataConnect {
 public:
  static CDataConnect& Instance();

  // Waits until the registrations of waiter's address that came before it have left, then
  // holds the address until Leave; false (holding nothing) when the server stops meanwhile.
  bool Enter(DataWaiter& waiter);
  void Leave(DataWaiter& waiter);
  // Closes the connections that wait for no registration (made before anyone told their client
  // the port); from now on the connections from waiter's address are waiter's.
  void Open(DataWaiter& waiter);
  // Waits up to timeoutMs for waiter's connection: the socket (non-blocking), or -1 when none
  // came, the session ended or the server stops.
  int Accept(DataWaiter& waiter, int timeoutMs);
  // The session ended: its registrations stop waiting and register nothing. The streams of those
  // that had not been ended before, for the caller to report as stopped.
  std::vector<int> EndSession(uint32_t session);
  // The client stopped the preview before its data connection came: its registration stops
  // waiting and registers nothing. False when no registration of it waits that had not been
  // ended before.
  bool EndPreview(uint32_t session, int stream, int mode);
  bool Ended(const DataWaiter& waiter);

 private:
  CDataConnect() = default;
  // Accepts every pending connection and hands it to the waiter of its address, or closes it.
  // The caller holds m_lock.
  void TakePending();
  // Marks the waiters that match and were not ended as ended; their streams.
  template <typename Match>
  std::vector<int> EndWaiters(const Match& match);

  std::mutex m_lock;
  std::condition_variable m_left;
  // In the order they came: the first of each address holds it, the others wait their turn.
  std::list<DataWaiter*> m_waiters;
};

}  // namespace hoxen

// Small socket helpers shared by the control and media paths.
#pragma once

#include <cstdint>

namespace hoxen {

// Dotted-decimal text of an IPv4 address in network byte order; safe on any thread.
struct IpText {
  explicit IpText(uint32_t networkOrder);
  const char* c_str() const { return text; }
  char text[16];
};

// Waits up to timeoutMs for the socket to become readable / writable: true when it did.
bool WaitReadable(int fd, int timeoutMs);
bool WaitWritable(int fd, int timeoutMs);

// Shuts a socket down for writing and closes it.
void CloseSocket(int fd);

void SleepMs(int ms);

// Seconds since the epoch (time()).
int64_t NowSeconds();

}  // namespace hoxen

namespace hoxen {
// A close-on-exec IPv4 socket of the given type whose number is above 0 (0 marks "no socket" in
// the registry), or -1.
int OpenSocket(int type);
// Moves a descriptor of 0 to a higher number; returns the usable descriptor or -1.
int AboveZero(int fd);
}  // namespace hoxen

#include "fault_fifo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "ketrasim_firmware.h"

namespace ketrasim {

namespace {

int g_fifo = -1;
int g_stop = -1;  // eventfd: the reader ends when it becomes readable
// Made by the start and ended by the stop. Not a static object: a forked child inherits it as
// running, without the thread, and a static std::thread would end that child at its exit.
std::thread* g_reader = nullptr;

void Apply(const std::string& line, int nodes) {
  std::map<int, FirmwareKnobs> faults;
  std::string why;
  if (ParseFaults(line, &faults, &why) && !faults.empty() && faults.rbegin()->first >= nodes)
    why = "node " + std::to_string(faults.rbegin()->first) + " is beyond the bus";
  if (!why.empty()) {
    std::fprintf(stderr, "ketrasim: KETRASIM_FAULTS_FIFO: %s; knobs unchanged\n", why.c_str());
    return;
  }
  for (int node = 0; node < nodes; ++node)
    if (DspFirmware* firmware = FirmwareOfNode(node)) firmware->SetKnobs(faults[node]);
}

void Read(int nodes) {
  std::string pending;
  pollfd fds[2] = {{g_fifo, POLLIN, 0}, {g_stop, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    char buffer[512];
    const ssize_t n = read(g_fifo, buffer, sizeof buffer);
    if (n <= 0) continue;  // the FIFO is held open for writing too, so it never ends
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      Apply(pending.substr(0, end), nodes);
  }
}

}  // namespace

bool StartFaultFifo(const std::string& path, int nodes, std::string* why) {
  // Opened for reading and writing, so that the open does not wait for a writer and the reader
  // sees no end of file between writers.
  g_fifo = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (g_fifo < 0) {
    *why = "cannot open \"" + path + "\" (" + std::strerror(errno) + ")";
    return false;
  }
  g_stop = eventfd(0, EFD_CLOEXEC);
  if (g_stop < 0) {
    *why = std::string("no eventfd (") + std::strerror(errno) + ")";
    close(g_fifo);
    g_fifo = -1;
    return false;
  }
  g_reader = new std::thread(Read, nodes);
  return true;
}

void StopFaultFifo() {
  if (g_reader == nullptr) return;
  const uint64_t one = 1;
  if (write(g_stop, &one, sizeof one) != sizeof one) std::perror("ketrasim: fault FIFO stop");
  g_reader->join();
  delete g_reader;
  g_reader = nullptr;
  close(g_stop);
  close(g_fifo);
  g_stop = g_fifo = -1;
}

}  // namespace ketrasim

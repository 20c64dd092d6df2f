// The simulated boards' fault FIFO (KETRASIM_FAULTS_FIFO) of one case: a FIFO in a private
// folder, through which the case changes the running bus's fault knobs.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

class FaultFifo {
 public:
  FaultFifo() {
    if (mkdtemp(m_dir) == nullptr) return;
    path = std::string(m_dir) + "/faults";
    if (mkfifo(path.c_str(), 0600) != 0) path.clear();
  }
  ~FaultFifo() {
    if (!path.empty()) unlink(path.c_str());
    rmdir(m_dir);
  }
  FaultFifo(const FaultFifo&) = delete;
  FaultFifo& operator=(const FaultFifo&) = delete;

  // A KETRASIM_FAULTS text that replaces the bus's knobs ("" clears them); false when no program
  // holds the FIFO open.
  bool Write(const std::string& faults) const {
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string line = faults + "\n";
    const bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return written;
  }
  std::string path;  // empty when the FIFO could not be made

 private:
  char m_dir[32] = "/tmp/vx-faults.XXXXXX";
};

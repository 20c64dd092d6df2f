// Two network namespaces joined by a veth pair, for the multicast suites: a server side at
// <subnet>.1 and a receiver side at <subnet>.2, multicast routed over the pair. Made by the
// suite and removed by it; Create fails where namespaces cannot be made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace wire {

class Namespaces {
 public:
  // prefix: three letters naming the namespaces and veth ends; subnet: "a.b.c". The names of
  // the namespaces, which all processes of the machine share, carry this process's id and a
  // random number; the veth ends and the subnet live inside them.
  Namespaces(const std::string& prefix, const std::string& subnet)
      : Namespaces(prefix, subnet,
                   std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000)) {}
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;
  ~Namespaces() {
    if (home_ >= 0) close(home_);
    if (made_)
      std::system(
          ("ip netns del " + server_ + " >/dev/null 2>&1; ip netns del " + receiver_ + " >/dev/null 2>&1")
              .c_str());
  }

  bool Create() {
    const std::string s = server_, r = receiver_, v0 = veth_ + "0", v1 = veth_ + "1";
    const std::string script =
        "set -e; ip netns add " + s + "; ip netns add " + r + "; ip link add name " + v0 + " netns " + s +
        " type veth peer name " + v1 + " netns " + r + "; ip -n " + s + " link set lo up; ip -n " + r +
        " link set lo up" + "; ip -n " + s + " addr add " + subnet_ + ".1/24 dev " + v0 + "; ip -n " + s +
        " link set " + v0 + " up" + "; ip -n " + r + " addr add " + subnet_ + ".2/24 dev " + v1 + "; ip -n " +
        r + " link set " + v1 + " up" + "; ip -n " + s + " route add 224.0.0.0/4 dev " + v0 + "; ip -n " + r +
        " route add 224.0.0.0/4 dev " + v1;
    made_ = true;
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
  }
  // Moves the calling thread into a namespace; sockets and threads made then belong to it.
  static bool Enter(const std::string& name) {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }
  // Moves the calling thread back into the namespace this object was made in.
  void Home() const {
    if (home_ >= 0) setns(home_, CLONE_NEWNET);
  }
  const std::string& server() const { return server_; }
  const std::string& receiver() const { return receiver_; }

 private:
  Namespaces(const std::string& prefix, const std::string& subnet, const std::string& tag)
      : server_(prefix + "s" + tag),
        receiver_(prefix + "r" + tag),
        veth_(prefix + "v"),
        subnet_(subnet),
        home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {}

  std::string server_, receiver_, veth_, subnet_;
  int home_;
  bool made_ = false;
};

}  // namespace wire

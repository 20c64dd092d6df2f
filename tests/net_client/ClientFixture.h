// The client library started on loopback for the suites, with recorders of its two callbacks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VXClientNet.h"
#include "WireClient.h"

namespace cfix {

using wire::Bytes;

inline bool WaitFor(const std::function<bool()>& cond, int timeoutMs = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A preview's state while it runs: its TCP or dial-up receiver reports idle once a 2-second
// wait passed without data, which a loaded machine can take between two steps of a case.
inline bool IsRunning(int state) { return state == CLIENT_STATE_RUNNING || state == CLIENT_STATE_IDLE; }

struct Message {
  int type, code;
  Bytes data;
  std::string ip;
};

// What the message callback and the data callback saw.
class Seen {
 public:
  static Seen& Get() {
    static Seen s;
    return s;
  }
  void AddMessage(Message m) {
    std::lock_guard<std::mutex> l(m_);
    messages_.push_back(std::move(m));
  }
  void AddData(int channel, const char* data, int len) {
    std::lock_guard<std::mutex> l(m_);
    Bytes& b = data_[channel];
    b.insert(b.end(), data, data + len);
    ++calls_[channel];
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> l(m_);
    return messages_;
  }
  int Count(int type, int code) {
    std::lock_guard<std::mutex> l(m_);
    int n = 0;
    for (const Message& m : messages_) n += m.type == type && m.code == code;
    return n;
  }
  Bytes Data(int channel) {
    std::lock_guard<std::mutex> l(m_);
    return data_[channel];
  }
  void Clear() {
    std::lock_guard<std::mutex> l(m_);
    messages_.clear();
    data_.clear();
    calls_.clear();
  }

 private:
  std::mutex m_;
  std::vector<Message> messages_;
  std::map<int, Bytes> data_;
  std::map<int, int> calls_;
};

inline void OnMessage(int type, int code, const char* data, int len, const char* ip) {
  Message m{type, code, {}, ip ? ip : ""};
  if (data && len > 0) m.data.assign(data, data + len);
  Seen::Get().AddMessage(std::move(m));
}
inline void OnData(int channel, char* data, int len) { Seen::Get().AddData(channel, data, len); }

inline CLIENT_START_PARAM Param(int channel, int mode, int sub = 0, const char* ip = "127.0.0.1") {
  CLIENT_START_PARAM p{};
  p.channel = static_cast<int8_t>(channel);
  p.mode = static_cast<int8_t>(mode);
  p.subStream = static_cast<int8_t>(sub);
  p.serverIp = const_cast<char*>(ip);
  p.rect[2] = 352;
  p.rect[3] = 288;
  return p;
}

// The library started with the message recorder, talking to controlPort on loopback.
class ClientTest : public ::testing::Test {
 protected:
  void StartClient(uint16_t controlPort) {
    clientBase = wire::FreePort();
    ASSERT_EQ(Net_ClientSetNetPort(controlPort, clientBase), 0);
    ASSERT_EQ(Net_ClientSetTimeout(2), 0);
    Seen::Get().Clear();
    ASSERT_EQ(Net_ClientStartup(352, 288, OnMessage), 0);
    clientStarted = true;
  }
  void TearDown() override {
    if (clientStarted) Net_ClientCleanup();
  }
  int Start(int channel, int mode, int sub = 0, const char* ip = "127.0.0.1") {
    CLIENT_START_PARAM p = Param(channel, mode, sub, ip);
    return Net_ClientStart(&p, OnData);
  }
  uint16_t clientBase = 0;
  bool clientStarted = false;
};

}  // namespace cfix

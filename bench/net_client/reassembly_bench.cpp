// In memory: datagrams -> reorder window and reassembly -> a preview ring, in order and with
// 1 % of the datagrams swapped with their neighbour. Prints Gbit/s of frame payload per core.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "PreviewRing.h"
#include "UDPStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Frame records of 20000-byte payloads (an I-frame every 25), cut as the server cuts them: each
// record into datagrams of at most 4090 chunk bytes.
std::vector<Bytes> MakeDatagrams(int frames, size_t payload) {
  std::vector<Bytes> out;
  uint32_t seq = 0;
  for (int f = 0; f < frames; ++f) {
    Bytes rec{0x00, 0x00, 0x01, 0xDD, 0xF2, 0xF0, 0x00, 0x00};
    Put(rec, 1, 2);
    Put(rec, f % 25 == 0 ? 1 : 2, 2);
    Put(rec, static_cast<uint32_t>(payload), 4);
    for (size_t i = 0; i < payload; ++i) rec.push_back(static_cast<uint8_t>(i * 13 + f));
    rec.push_back(0xFF);
    rec.push_back(0xFF);
    for (size_t at = 0; at < rec.size(); at += 4090) {
      const size_t n = rec.size() - at < 4090 ? rec.size() - at : 4090;
      Bytes d;
      Put(d, seq++, 4);
      Put(d, static_cast<uint32_t>(n), 2);
      d.insert(d.end(), rec.begin() + at, rec.begin() + at + n);
      out.push_back(std::move(d));
    }
  }
  return out;
}

void Run(const char* name, const std::vector<Bytes>& datagrams, int frames) {
  auto stream = std::make_unique<queltan::CUDPStream>();
  auto ring = std::make_unique<queltan::PreviewRing>();
  ring->Allocate();
  std::atomic<uint32_t> fluency[2] = {};
  uint64_t delivered = 0, bytes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (const Bytes& d : datagrams) {
    stream->RecvUDPPacket(d.data(), static_cast<uint32_t>(d.size()));
    // As the receiver does: each frame straight from the reassembly buffer into the ring.
    uint32_t len;
    uint16_t type, channel;
    while (const uint8_t* payload = stream->PeekFrame(&len, &type, &channel)) {
      if (!ring->Write(payload, len, type, 0, fluency)) {
        {
          std::lock_guard<std::mutex> l(ring->lock);  // a reader took everything
          ring->R = ring->E = ring->W;
        }
        ring->Write(payload, len, 1, 0, fluency);
      }
      stream->TakeFrame();
      ++delivered;
      bytes += len;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%-28s %6llu/%d frames  %8.2f Gbit/s per core\n", name,
              static_cast<unsigned long long>(delivered), frames, bytes * 8.0 / s / 1e9);
}

}  // namespace

int main() {
  const int frames = 20000;
  const size_t payload = 20000;
  std::vector<Bytes> ds = MakeDatagrams(frames, payload);
  Run("in order", ds, frames);
  std::mt19937 rng(1);
  for (size_t i = 0; i + 1 < ds.size(); ++i)
    if (rng() % 100 == 0) std::swap(ds[i], ds[i + 1]), ++i;
  Run("1 % swapped with neighbour", ds, frames);
  return 0;
}

// The window back end of the renderer: one X connection and one top-level window of its own,
// a child window per slot, pictures scaled by libswscale into MIT-SHM images (plain XPutImage
// where the server has no MIT-SHM, refuses to attach the segment, or VXRENDER_NO_SHM is set).
// Every Xlib call is made on the back end's own thread; the renderer's calls hand it work and
// wait where they need a result.
//
// The window belongs to the user as much as to the program: closing it (the window manager's
// delete request, another client destroying it, or the server dropping the connection) takes
// the pictures off the screen, never the process. Pictures of open slots are dropped until the
// next Open, which shows the window again (on a new connection when the old one was lost). While
// the server cannot be reached, slots open without a window, and each Open tries to connect.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct SwsContext;

class X11Window {
 public:
  X11Window();
  ~X11Window();
  X11Window(const X11Window&) = delete;
  X11Window& operator=(const X11Window&) = delete;

  // Connects and shows the top-level window at rect (left, top, right, bottom); false when the
  // display cannot be opened.
  bool Start(int slots, const int16_t* rect);
  void Stop();
  // False only for a slot out of range.
  bool Open(int slot, const int16_t* rect);
  // Copies the picture (chroma planes of width/2 x height/2, rows strides apart); the back end's
  // thread draws the latest one of each slot.
  void Show(int slot, const uint8_t* y, const uint8_t* u, const uint8_t* v, const int strides[3], int width,
            int height);
  void Move(int slot, const int16_t* rect);
  void Close(int slot);
  // How the pictures reached the window so far.
  struct Stats {
    std::atomic<uint64_t> shmImages{0}, plainImages{0};
    std::atomic<uint64_t> refusedAttaches{0};  // segments the server could not attach
    std::atomic<uint64_t> conversions{0};      // pictures scaled into a window's image
    std::atomic<uint64_t> picturePasses{0};    // passes that took new pictures
    std::atomic<uint64_t> replaced{0};         // pictures a newer one replaced before a pass took them
  };
  const Stats& GetStats() const { return m_stats; }

 private:
  struct Slot;
  struct Connection;
  // Starts the back end's thread and waits until it serves or has given up.
  bool Launch();
  void Run();
  // Runs the pending work of every slot on the back end's thread.
  void Apply(Connection& c);
  void CreateTop(Connection& c);
  // The top-level window is gone: its slot windows went with it.
  void ForgetWindows(Connection& c);
  void HandleEvents(Connection& c);
  bool MakeImage(Connection& c, Slot& s, int w, int h);
  bool MakeShmImage(Connection& c, Slot& s, int w, int h);
  // Converts the slot's picture into its image when it is new or the window's size changed,
  // and puts the image; an old picture is only put again after an expose.
  void Draw(Connection& c, Slot& s, bool fresh);
  void Put(Connection& c, Slot& s);
  // The scaler from pictures of pw x ph to images of w x h; null when none can be made. The
  // slots share one per pair of sizes: sixteen ports of one size with a scaler each cost a third
  // more per conversion, their tables pushing each other out of the cache.
  SwsContext* ScalerFor(int pw, int ph, int w, int h);

  struct Scaler {
    std::array<int, 4> size;  // picture and image width and height
    SwsContext* sws;
    uint64_t used;  // the use it was last taken for
  };
  std::vector<Scaler> m_scalers;  // the back end's thread only
  uint64_t m_scalerUses = 0;

  std::mutex m_lock;
  std::condition_variable m_cv;
  std::vector<std::unique_ptr<Slot>> m_slots;
  int16_t m_rect[4] = {};
  uint64_t m_requested = 0, m_applied = 0;  // work generations
  bool m_pictures = false;  // a slot got a picture since the last pass began
  bool m_idle = false;      // the back end's thread waits for work: a picture wakes it
  std::chrono::steady_clock::time_point m_lastPass{};
  bool m_quit = false;
  bool m_reshow = false;  // an Open since the window was closed
  bool m_running = false;
  bool m_answered = false;  // the back end's thread serves, or has given up
  bool m_lost = false;  // the server dropped the connection; each Open tries to connect again
  std::atomic<bool> m_bShm{false};
  Stats m_stats;
  std::thread m_thread;
};

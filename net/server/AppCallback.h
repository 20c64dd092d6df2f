// The application's callbacks are called through CallApp, which marks the calling thread as
// inside one for the call. An export that cannot complete from there refuses instead: a stop
// would join the library's threads, the calling one among them, and take the locks the
// callback may have been called under.
#pragma once

namespace hoxen {

bool InAppCallback();

class AppCallbackScope {
 public:
  AppCallbackScope();
  ~AppCallbackScope();
  AppCallbackScope(const AppCallbackScope&) = delete;
  AppCallbackScope& operator=(const AppCallbackScope&) = delete;

 private:
  bool outer_;
};

template <typename Callback, typename... Args>
auto CallApp(Callback callback, Args... args) {
  AppCallbackScope scope;
  return callback(args...);
}

}  // namespace hoxen

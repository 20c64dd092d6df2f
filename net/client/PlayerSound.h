// The player's sound exports, bound weakly: the libstrell of this tree does not provide them yet,
// and a process may load one without them. A missing one makes the client's sound call fail.
#pragma once

extern "C" {
int Strell_PlaySound(int port) __attribute__((weak));
int Strell_StopSound(void) __attribute__((weak));
int Strell_SetVolume(int port, int volume) __attribute__((weak));
int Strell_BeginMixSound(void) __attribute__((weak));
int Strell_StopMixSound(void) __attribute__((weak));
int Strell_OpenSound(int port) __attribute__((weak));
int Strell_CloseSound(int port) __attribute__((weak));
}

namespace queltan {

// Calls a sound export when the player has it, else fails with -1.
template <typename Fn, typename... Args>
int CallSound(Fn* fn, Args... args) {
  return fn ? fn(args...) : -1;
}

}  // namespace queltan

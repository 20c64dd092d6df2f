// A program written against <marvane.h> that ends with quick_exit while Card_InitDSPs runs, as a
// program's termination handling does when a signal comes during a long bring-up: one thread
// brings the boards up, the main thread calls quick_exit(0) when a line (or the end) arrives on
// standard input. It writes "brought up" when Card_InitDSPs returns first.
#include <marvane.h>
#include <stdio.h>
#include <stdlib.h>

#include <thread>

int main() {
  std::thread([] {
    Card_InitDSPs();
    fputs("brought up\n", stdout);
    fflush(stdout);
  }).detach();
  char line[16];
  if (fgets(line, sizeof line, stdin) == nullptr) {
    // The end of the input asks for the same.
  }
  quick_exit(0);
}

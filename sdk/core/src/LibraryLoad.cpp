// The global board manager and what loading and unloading libmarvane.so does with it.
//
// The load steps (working directory, message queue, monitor registration) belong to the shared
// library. A program that links the SDK's objects into itself (the suites, the SDK's tools)
// would otherwise have its working directory changed and a queue and monitor slot created
// before main; such a program calls OnLibraryLoad and OnLibraryUnload itself when it wants them.
#include <link.h>

#include <cstdint>

#include "marvane/BoardManager.h"

CBoardManager g_cBoardManager;

namespace {

struct Lookup {
  uintptr_t address;
  bool inMainProgram;
};

// True when `address` lies in the main program (the first object dl_iterate_phdr reports).
bool InMainProgram(const void* address) {
  Lookup lookup{reinterpret_cast<uintptr_t>(address), false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* l = static_cast<Lookup*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          const uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (l->address >= start && l->address < start + segment.p_memsz) {
            l->inMainProgram = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
            return 1;
          }
        }
        return 0;
      },
      &lookup);
  return lookup.inMainProgram;
}

bool LoadedAsLibrary() { return !InMainProgram(reinterpret_cast<const void*>(&InMainProgram)); }

// The load steps use no member of the manager, so they do not depend on its construction order.
__attribute__((constructor)) void OnLoad() {
  if (LoadedAsLibrary()) g_cBoardManager.OnLibraryLoad();
}

__attribute__((destructor)) void OnUnload() {
  if (LoadedAsLibrary()) g_cBoardManager.OnLibraryUnload();
}

}  // namespace

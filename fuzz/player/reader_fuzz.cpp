// One record-file reader over arbitrary file contents: the index build, the frame ends from
// every indexed key frame, and the file information. VX_FUZZ_READER selects the reader.
#include "newstreamfileopr.h"
#include "vxstdstreamfileopr.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// The input's file: unlinked as soon as it is made, so nothing stays behind however the run
// ends; the readers reach it through this process's descriptor.
const std::string& Path() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/vxreaderfuzzXXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    unlink(tmpl);
    return "/proc/self/fd/" + std::to_string(fd);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(Path().c_str(), "wb");
  if (!f) return 0;
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);

  VX_FUZZ_READER reader;
  IndexVector entries;
  uint32_t total = 0;
  _VXTIME start = 0, end = 0;
  int64_t dataEnd = static_cast<int64_t>(size);
  const uint64_t dataStart = size > 0 ? data[0] % 160 : 0;
  reader.CreateIndex(Path().c_str(), dataStart, entries, total, start, end, dataEnd);

  f = std::fopen(Path().c_str(), "rb");
  for (const _INDEX_INFO* e : entries)
    if (e->dwFrameLen) reader.GetFrameEndPos(f, e->dwFrameNum, e->dwFilePos, e->dwFrameNum + 3);
  uint32_t w = 0, h = 0;
  reader.GetFileInfo(f, nullptr, &start, &end, w, h);
  std::fclose(f);
  for (_INDEX_INFO* e : entries) delete e;
  return 0;
}

// libketrasim.so: the simulated capture boards behind "/dev/ketra%d", for any program.
//
//   LD_PRELOAD=/path/to/libketrasim.so program ...
//
// The library serves open, open64, openat, openat64, __open_2, __open64_2, ioctl, mmap, mmap64
// and close on the paths "/dev/ketra0" to "/dev/ketra31" from the simulated PCI bus
// (platform/sim) with the real driver objects and the simulated DSP firmware; every other path
// and descriptor goes to the C library unchanged. The bus starts on the first open of such a
// path and stops when the process exits.
//
// Descriptors are real ones (the library opens /dev/null for each node opened), so they can be
// polled, duplicated and closed like any other: a copy made with dup, dup2, dup3 or fcntl
// (F_DUPFD, F_DUPFD_CLOEXEC) is the same node, a number that dup2 or dup3 reuses for another
// file stops being one, and the node is released when its last copy is closed. A request's negative result
// becomes -1 with errno set to its error number (EFAULT 14, EINVAL 22, EPERM 1, ENOENT 2, ESRCH 3). mmap with
// offset = buffer type x 4096 (1 Ev, 2 Ov, 3 CIF, 4 full-size preview, 5 capture) maps the
// pages the driver and the firmware use, shared; munmap releases such a mapping like any other,
// also after its descriptor was closed.
//
// Environment:
//   KETRASIM_BOARDS  the boards on the bus (chip family, strap pins, DSPs, channels, signal per
//                    input); format in platform/sim/include/ketrasim/ketrasim.h and the README.
//                    Unset: two boards of different chip families.
//   KETRASIM_FAULTS  fault knobs of the simulated firmware per DSP (silent, stuck, malformed,
//                    refuse, nosignal=mask, hbstop=ms); format in
//                    platform/sim/firmware/ketrasim_firmware.h.
//   KETRASIM_ADMIN   "0": the process lacks administrator rights, so diagnostic requests
//                    (type 0xA8) fail with EPERM as under the kernel driver. Default: allowed.
//   KETRASIM_CLIP_DIR  where the firmware finds its clips (default: the installed clips beside
//                      the library, else the build's clip folder).
//   KETRASIM_FAULTS_FIFO  a FIFO whose lines replace the fault knobs while the bus runs
//                    (fault_fifo.h).
// The settings are read when the bus starts. A wrong one (a board or knob that does not parse, a
// fault for a node beyond the bus, a clip folder that does not exist) keeps the bus from
// starting: standard error names the wrong part, and every open of a node fails with ENODEV.
#pragma once

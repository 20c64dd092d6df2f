// Fault knobs changed while the bus runs: KETRASIM_FAULTS_FIFO names a FIFO (made by whoever
// drives the program, mkfifo) from which a thread reads lines; each line is a KETRASIM_FAULTS
// text that replaces the knobs of every DSP on the bus, the DSPs it does not name going back to
// healthy (an empty line: no fault anywhere). So a test can take an input's signal away and give
// it back to a running program. A line that does not parse, or names a node beyond the bus, is
// reported on standard error and changes nothing.
#pragma once

#include <string>

namespace ketrasim {

// Starts reading the FIFO at `path` for a bus of `nodes` nodes; false, with the reason, when it
// cannot be opened.
bool StartFaultFifo(const std::string& path, int nodes, std::string* why);
// Stops the reader; before the bus stops.
void StopFaultFifo();

}  // namespace ketrasim

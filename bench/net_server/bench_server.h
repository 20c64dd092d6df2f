// What both server benchmarks share: their arguments and a server started on free loopback ports.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FreePortServer.h"
#include "VX_ZORNSERVER.h"
#include "WireClient.h"

struct BenchArgs {
  int streams = 16;
  int perStream = 8;  // TCP sinks per stream
  int seconds = 5;
};

// Reads [streams] [sinks per stream] [seconds]; false (after the usage line) when out of range.
inline bool ParseBenchArgs(int argc, char** argv, BenchArgs& a) {
  if (argc > 1) a.streams = atoi(argv[1]);
  if (argc > 2) a.perStream = atoi(argv[2]);
  if (argc > 3) a.seconds = atoi(argv[3]);
  if (a.streams >= 1 && a.streams <= 128 && a.perStream >= 1 && a.streams * a.perStream <= 128 &&
      a.seconds >= 1)
    return true;
  fprintf(stderr,
          "usage: %s [streams 1..128] [sinks per stream, streams x sinks <= 128] "
          "[seconds]\n",
          argv[0]);
  return false;
}

// Starts the server with the given number of channels on two free ports.
inline bool StartBenchServer(int channels, uint16_t& controlPort, uint16_t& dataPort) {
  SERVER_START_PARAM param{};
  param.channelCount = static_cast<uint8_t>(channels);
  param.idleTimeoutMinutes = 5;
  std::string why;
  if (wire::StartOnFreePorts(param, controlPort, dataPort, &why)) return true;
  fprintf(stderr, "server did not start: %s\n", why.c_str());
  return false;
}

// Connects a control session and starts a TCP preview of stream on it.
inline bool OpenTcpSink(wire::Control& control, wire::TcpMedia& media, int stream, uint16_t controlPort,
                        uint16_t dataPort) {
  wire::Reply reply;
  return control.Connect(controlPort) &&
         control.Request(5, 0, 1, wire::PrevStart(static_cast<uint16_t>(stream), wire::kTcp, 0, 0), reply) &&
         wire::ParsePrevStartAck(reply).result == 0 && media.Connect(dataPort);
}

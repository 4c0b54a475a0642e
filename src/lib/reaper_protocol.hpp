#pragma once
// The records kelvro-reaper sends the host on its status pipe (see reaper_main.cpp). Each is
// written in one write of fewer than PIPE_BUF bytes, so it arrives whole.
namespace kelvro::reaper {

struct Record {
  char kind;  // 'P' started (value: pid), 'E' not started (errno), 'X' exited (code), 'S' signal
  char pad[3];
  int value;
};
static_assert(sizeof(Record) == 8);

}  // namespace kelvro::reaper

// What a keeper and the program that started it say to each other: over their socket (a SOCK_SEQPACKET pair)
// the keeper reports the start, then the end of the program it started; the starter allows the program to be
// reaped, and closes its end to have everything below the keeper killed. The program's own start-up tells the
// starter over a pipe whether it reached its exec.
#pragma once

#include <cstdint>

namespace corvinex::proc::keeper {

enum class Kind : std::int32_t {
  Started = 1,  // `pid` will run `program` once this is sent; the message carries its pidfd
  Failed = 2,   // the keeper could not start the program: step `first` (Keeper) with errno `second`
  Ended = 3,    // the program ended: `first` its si_code (CLD_EXITED or another), `second` its si_status
};

struct Report {
  Kind kind = Kind::Started;
  std::int32_t pid = 0;
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// The start-up steps of the program, as reported in `Failed` and on the start pipe.
enum class Step : std::int32_t { Session = 1, Terminal = 2, Reaper = 3, Exec = 4, Keeper = 5 };

// What the program's start-up writes on the start pipe when a step fails; the pipe closes empty at its exec.
struct StartFailure {
  Step step = Step::Exec;
  std::int32_t error = 0;
};

// The one byte the starter sends once it has taken the end's status: the program may now be reaped.
inline constexpr char kReap = 'r';

}  // namespace corvinex::proc::keeper

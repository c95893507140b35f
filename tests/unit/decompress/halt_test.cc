// The bytes the halt hands to the boot console's character output, in full
// and in order. The halt never returns, so each case runs in a child whose
// recorder passes every byte up a pipe; the child must still be spinning
// when the bytes have stopped coming.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "decompress/decompress.h"

namespace {

int g_out = -1;

// What the child sends up, and whether it was still running afterwards.
struct Halted {
  std::string bytes;
  bool still_running;
};

Halted run_halt(void (*halt)()) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    g_out = fds[1];
    halt();
    _exit(0);  // not reached
  }
  close(fds[1]);
  Halted h{{}, false};
  // Read until nothing more comes for a while.
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 500) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1) break;
    h.bytes += c;
  }
  h.still_running = waitpid(child, nullptr, WNOHANG) == 0;
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fds[0]);
  return h;
}

TEST(Halt, ConsoleGetsTheMessageBetweenItsFramesAndTheRunStops) {
  const struct {
    const char* what;
    void (*halt)();
    std::string want;
  } cases[] = {
      {"halt_with_message", [] { halt_with_message("XZ-compressed data is corrupt"); },
       "\n\nXZ-compressed data is corrupt\n\n -- System halted"},
      {"empty message", [] { halt_with_message(""); }, "\n\n\n\n -- System halted"},
      {"report_division_by_zero", [] { report_division_by_zero(); },
       "\n\nAttempting division by 0!\n\n -- System halted"},
      {"report_buffer_overflow", [] { report_buffer_overflow("strnlen"); },
       "\n\ndetected buffer overflow\n\n -- System halted"},
  };
  for (const auto& c : cases) {
    Halted h = run_halt(c.halt);
    EXPECT_EQ(h.bytes, c.want) << c.what;
    EXPECT_TRUE(h.still_running) << c.what << " returned or exited";
  }
}

}  // namespace

// The recorder in place of the console's character output.
extern "C" void boot_console_putc(char c) {
  if (g_out >= 0 && write(g_out, &c, 1) != 1) _exit(2);
}

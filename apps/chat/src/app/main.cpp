// Start-up of the chat program. The window host is not wired in yet: the program says what it is.
#include <cstdio>

int main() {
  std::puts("chat: a desktop team-chat program (workspaces, channels, threads, calls)");
  return 0;
}

// What every program of a sanitized build starts with, however it is started (by a test, by
// hand): undefined behaviour ends the program at a trap instruction (see tellune.cmake), and the
// address sanitizer then reports the illegal instruction with its stack, file and line.

extern "C" const char* __asan_default_options() {
  return "handle_sigill=1";
}

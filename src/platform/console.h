// The process's two console streams.
//
// Under the R host the text goes through R's console writers, so that it
// shows in the R console and in R's captured output (console_r.cpp, compiled
// only in the R package build); in the standalone build it goes to the
// process's standard output and standard error through stdio, flushed after
// every write (console_standalone.cpp, compiled only by CMake).
#ifndef VATEL_PLATFORM_CONSOLE_H
#define VATEL_PLATFORM_CONSOLE_H

namespace vatel::platform {

enum ConsoleStream : int {
    kConsoleOutput = 1,  // standard output
    kConsoleError = 2,   // standard error
};

// Writes the NUL-terminated text, unchanged, to the stream (kConsoleOutput
// or kConsoleError; any other value writes to the error stream).
void console_write(int stream, const char* text);

}  // namespace vatel::platform

#endif

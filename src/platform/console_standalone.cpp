/*
 * Writes text to stdout or stderr and flushes each time, so nothing waits in a buffer.
 */
#include <cstdio>

#include "platform/console.h"

namespace vatel::platform {

void console_write(int stream, const char* text) {
    std::FILE* out = stream == kConsoleOutput ? stdout : stderr;
    std::fputs(text, out);
    std::fflush(out);
}

}  // namespace vatel::platform

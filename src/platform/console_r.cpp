/*
 * Passes text to R's console writers through a fixed "%s", so percent signs print literally.
 */
#include <R_ext/Print.h>

#include "platform/console.h"

namespace vatel::platform {

void console_write(int stream, const char* text) {
    if (stream == kConsoleOutput) {
        Rprintf("%s", text);
    } else {
        REprintf("%s", text);
    }
}

}  // namespace vatel::platform

// The failure state shared by every module and the operations that raise it.
#include "common/failure.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// 0 means no failure, 1 is set by the panic functions and 2 by warning. Both variables are per
// thread, so produceBands must copy a helper's failure into its band for consumeBands to raise it
// again.
thread_local int16_t error = 0;
thread_local char errorText[errorTextSize] = "";

const char* const fileTypeNames[fileTypeCount] = {
    "none", "Gif",  "JPEG", "Palette", "Tiff", "Raw",  "Pcx",  "Bmp", "Targa",
    "Iff",  "Pict", "MacPaint", "Img", "Wpg",  "Dib",  "Rle",  "Eps", "Msp",
    "Cut",  "Pic",  "Sun",  "Xbm",  "Ppm",  "Fli",  "Gem",  "Wmf", "Cgm"};

// Set by whichever thread raises first after a full file system refused a
// write; read by the batch loop once the conversion is over.
static std::atomic<bool> spaceShort{false};

// Called first thing by every raising call, while errno is still the failed call's.
static void noteCause() {
    if (errno == ENOSPC || errno == EDQUOT) spaceShort.store(true, std::memory_order_relaxed);
}

bool spaceRanShort() { return spaceShort.load(std::memory_order_relaxed); }

void forgetSpaceShortage() { spaceShort.store(false, std::memory_order_relaxed); }

static int raise(int16_t severity, const char* text) {
    if (error != 0) return 0;
    noteCause();
    std::snprintf(errorText, sizeof errorText, "%s", text);
    error = severity;
    return 0;
}

int panic(const char* text) { return raise(1, text); }

int warning(const char* text) { return raise(2, text); }

int panicFormat(const char* format, ...) {
    if (error != 0) return 0;
    noteCause();
    va_list args;
    va_start(args, format);
    std::vsnprintf(errorText, sizeof errorText, format, args);
    va_end(args);
    error = 1;
    return 0;
}

int panicLong(const char* format, int32_t value) {
    // The formats are written for a C long ("%ld").
    return panicFormat(format, static_cast<long>(value));
}

int panicInt(const char* format, int16_t value) { return panicFormat(format, static_cast<int>(value)); }

int internalPanic(int code) {
    return panicLong("Internal program error %ld -- Please contact ZEL\n", static_cast<int32_t>(code));
}

int panicCommon(int fileType, int kind) {
    static const char* const templates[] = {
        "Error reading %s file\n",
        "Error writing %s file (disk may be full)\n",
        "Out of memory reading %s file\n",
        "Out of memory writing %s file\n",
        "Internal error while processing %s file\n",
    };
    // kind indexes templates: type 2 with kind 1 gives "Error writing JPEG file (disk may be
    // full)".
    if (kind < 0 || kind > 4) return internalPanic(10);
    const char* name = (fileType >= 0 && fileType < fileTypeCount) ? fileTypeNames[fileType] : "unknown";
    char text[80];
    std::snprintf(text, sizeof text, templates[kind], name);
    return panic(text);
}

// Re-arms raise and panicFormat for this thread only.
void clearError() {
    error = 0;
    errorText[0] = '\0';
}

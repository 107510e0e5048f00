// The progress line of one conversion: its names, then dots drawn as the work
// goes on, exactly progressDots of them on a line that finishes. The count is
// kept here; the program around the conversion draws each dot
// (showProgressDot): on standard error in the command-line programs.
#include "common/host.h"
#include "common/progress.h"

#include <cstdarg>
#include <cstdio>

static int32_t progressStep = 1;
static int32_t progressAccumulator = 0;
static int progressCount = 0;    // steps counted on this line
static int progressPrinted = 0;  // dots actually on the line

static void printDot() {
    if (progressPrinted >= progressDots) return;
    showProgressDot();
    progressPrinted++;
}

void resetProgress() {
    progressStep = 1;
    progressAccumulator = 0;
    progressCount = 0;
    progressPrinted = 0;
}

void startProgress(int32_t step) {
    progressStep = step > 0 ? step : 1;
    progressAccumulator = 0;
}

void countProgressDot(int limit) {
    if (progressCount < limit) printDot();
    progressCount++;
}

void advanceProgress(int32_t rows, int limit) {
    progressAccumulator += rows;
    while (progressStep < progressAccumulator) {
        progressAccumulator -= progressStep;
        countProgressDot(limit);
    }
}

void noteProgressDots(int dots) {
    progressCount += dots;
    progressPrinted += dots;
}

void completeProgress() {
    while (progressPrinted < progressDots) printDot();
}


bool progressTextShown = true;

void showProgressText(const char* format, ...) {
    if (!progressTextShown) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
}

void endProgressLine() {
    if (progressTextShown) std::fputc('\n', stderr);
}

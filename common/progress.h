// The progress line of one conversion (common/progress.cpp).
#pragma once

#include <cstdint>

// Dots on every finished progress line.
constexpr int progressDots = 25;

// resetProgress starts a new line; startProgress sets the step for the next
// pass (at least 1); advanceProgress adds a band of rows and draws a dot for
// each step passed while fewer than limit have been counted; countProgressDot
// counts (and, below the limit, draws) one dot; noteProgressDots records dots
// drawn by someone else; completeProgress tops the line up to exactly
// progressDots dots. Each dot drawn is one call of showProgressDot.
void resetProgress();
void startProgress(int32_t step);
void advanceProgress(int32_t rows, int limit);
void countProgressDot(int limit);
void noteProgressDots(int dots);
void completeProgress();

// The text of a progress line (the file names, the saving), printf-style, on
// standard error while progressTextShown holds: in the programs, and on the
// browser build's console. The library, which draws no line, clears it.
extern bool progressTextShown;
void showProgressText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The newline that ends a finished line, under the same rule.
void endProgressLine();

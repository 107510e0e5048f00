// A hybrid file's true-colour picture held against independent readers: every
// flat block against the source GIF's pixels (as Pillow reads them), exactly, and
// every busy block against libjpeg-turbo's decode of the file's own JPEG stream,
// taken out of the container and given a frame of one row of 16 x 8 units, one
// unit a busy block in the order they are coded (djpeg -nosmooth -dct int).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace testutil {

struct HybridPeerComparison {
    std::string failure;  // empty when the comparison could be made
    size_t flatBlocks = 0, busyBlocks = 0;
    size_t flatSamplesWrong = 0;  // samples of flat blocks unlike the source
    int busyMaximum = 0;          // largest difference of a busy block's sample from djpeg's
    double busyMean = 0;          // and the mean one
};

// hybrid: the file's bytes; source: the source picture (RGB); decoded: the
// true-colour picture under test (RGB); scratch: a directory for djpeg's files.
HybridPeerComparison compareWithPeers(const std::vector<uint8_t>& hybrid, const Picture& source,
                                      const Picture& decoded, const std::string& scratch);

}  // namespace testutil

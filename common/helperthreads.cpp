// The process-wide choice of helper threads (see helperThreadsWanted in
// common.h): a batch's worker processes turn them off.
#include "common/common.h"

bool helperThreadsWanted = true;
int conversionProcessors = 0;

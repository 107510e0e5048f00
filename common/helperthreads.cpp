// The process-wide choice of helper threads (see helperThreadsWanted in
// common/threads.h): a batch's worker processes turn them off.
#include "common/threads.h"

bool helperThreadsWanted = true;
int conversionProcessors = 0;

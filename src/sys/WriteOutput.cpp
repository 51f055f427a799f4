#include "Log.h"

void WriteOutput(int /*level*/, const char* /*format*/, ...) {}

// The reader of application/json and the +json types bodies.

#include "filter/formreader.h"

bool json_take(formpost_feed &f, const char *data, int len) { return true; }

bool json_end(formpost_feed &f) { return true; }

// The reader of multipart/form-data bodies.

#include "filter/formreader.h"

bool multipart_take(formpost_feed &f, const char *data, int len) { return true; }

bool multipart_end(formpost_feed &f) { return true; }

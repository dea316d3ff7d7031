// The libraries are built with hidden visibility; only libusb's API and the
// control calls (vd_*) are exported, each library's map says which.
#pragma once

#define VD_EXPORT __attribute__((visibility("default")))

// The library is built with hidden visibility; only libusb_* and vd_* are exported.
#pragma once

#define VD_EXPORT __attribute__((visibility("default")))

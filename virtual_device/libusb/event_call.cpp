/*
 * A thread-local flag each InEventCall sets, then restores to its earlier value on destruction.
 */
#include "event_call.h"

namespace vd::usb {

namespace {

thread_local bool handling = false;

}  // namespace

InEventCall::InEventCall() : outer_(handling) { handling = true; }

InEventCall::~InEventCall() { handling = outer_; }

bool in_event_call() { return handling; }

}  // namespace vd::usb

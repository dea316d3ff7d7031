// Whether the calling thread is inside an event call, which libusb tracks so
// that a callback cannot start a synchronous transfer it would wait for
// forever. libusb keeps it per context; here it covers every context of the
// library, as a callback has no business with another's.
#pragma once

namespace vd::usb {

// Marks the calling thread as inside an event call while it lives. Throws nothing.
class InEventCall {
public:
    InEventCall();
    ~InEventCall();
    InEventCall(const InEventCall&) = delete;
    InEventCall& operator=(const InEventCall&) = delete;

private:
    bool outer_;
};

bool in_event_call();

}  // namespace vd::usb

// One device behind the virtual libusb, whichever kind it is: the modelled
// chip or a replayed trace. libusb_objects.cpp and device_calls.cpp keep
// libusb's own rules (contexts, lists, references, what every call on a
// handle and every submission is checked for) and ask a device only what it
// alone knows. Unless said otherwise each call returns a libusb error or 0,
// and throws nothing.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <vector>

namespace vd::usb {

class Device {
public:
    Device() = default;
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Unplugged: every call on its handles, and every submission, is
    // refused with LIBUSB_ERROR_NO_DEVICE before the device is asked.
    virtual bool gone() = 0;

    virtual int device_descriptor(libusb_device_descriptor* descriptor) = 0;
    // *config is the device's until free_config_descriptor gives it back.
    virtual int config_descriptor(uint8_t index, libusb_config_descriptor** config) = 0;
    virtual void free_config_descriptor(libusb_config_descriptor* config) = 0;
    virtual uint8_t bus_number() = 0;
    virtual uint8_t address() = 0;
    // From the root hub's port down.
    virtual std::vector<uint8_t> port_numbers() = 0;
    virtual int speed() = 0;

    virtual int open() = 0;
    // Gives up the handle's claim; its transfers in flight are unlinked (their
    // dev_handle cleared, their callbacks never come), as libusb_close does.
    virtual void close(libusb_device_handle* handle) = 0;
    virtual int claim(libusb_device_handle* handle, int interface_number) = 0;
    virtual int release(libusb_device_handle* handle, int interface_number) = 0;
    virtual int get_configuration(libusb_device_handle* handle, int* configuration) = 0;
    virtual int set_configuration(libusb_device_handle* handle, int configuration) = 0;
    virtual int set_alt_setting(libusb_device_handle* handle, int interface_number, int setting) = 0;
    virtual int clear_halt(libusb_device_handle* handle, unsigned char endpoint) = 0;
    virtual int reset(libusb_device_handle* handle) = 0;
    virtual int kernel_driver_active(libusb_device_handle* handle, int interface_number) = 0;
    virtual int detach_kernel_driver(libusb_device_handle* handle, int interface_number) = 0;
    virtual int attach_kernel_driver(libusb_device_handle* handle, int interface_number) = 0;
    virtual int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) = 0;
    // The text of string descriptor `index`, or a libusb error.
    virtual int string_descriptor(libusb_device_handle* handle, uint8_t index, std::vector<uint8_t>* text) = 0;

    // Whether the transfer is submitted and not yet given back.
    virtual bool in_flight(const libusb_transfer* transfer) = 0;
    // A transfer that passed libusb's own checks: what the device refuses,
    // or 0 with the transfer in flight.
    virtual int submit(libusb_transfer* transfer) = 0;
    virtual int cancel(libusb_transfer* transfer) = 0;
};

}  // namespace vd::usb

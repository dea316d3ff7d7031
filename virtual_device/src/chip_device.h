// The modelled chip as the virtual libusb sees it: a plugged device behind
// a libusb_device, and each context's transfers in flight on the chips.
#pragma once

#include <libusb-1.0/libusb.h>

#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "event_context.h"
#include "plugged_device.h"
#include "usb_device.h"

namespace vd {

// A transfer between its submission and its callback.
struct Flight {
    libusb_transfer* transfer = nullptr;
    std::shared_ptr<PluggedDevice> device;
    bool bulk_in = false;
    bool cancel_requested = false;
    InRequest in;  // a bulk IN, as the chip fills it
    // Anything else is done when it is submitted.
    int result = 0;
    int actual = 0;
    Clock::time_point ended_at{};
};

class ChipEvents final : public usb::EventContext {
public:
    ChipEvents() = default;
    // A context exited with bulk INs in flight (a program's error) takes
    // them off their chips' endpoints, which would otherwise fill freed memory.
    ~ChipEvents() override;
    ChipEvents(const ChipEvents&) = delete;
    ChipEvents& operator=(const ChipEvents&) = delete;

    std::mutex mutex;
    std::list<Flight> flights;  // submitted and not yet given back, in submission order

    // Runs the chip up to `now` for the bulk INs in flight.
    std::vector<libusb_transfer*> take_ended(Clock::time_point now, Clock::time_point* wake) override;
};

class ChipDevice final : public usb::Device {
public:
    explicit ChipDevice(std::shared_ptr<PluggedDevice> model) : model_(std::move(model)) {}
    const std::shared_ptr<PluggedDevice>& model() const { return model_; }

    bool gone() override { return !model_->plugged(); }
    int device_descriptor(libusb_device_descriptor* descriptor) override;
    int config_descriptor(uint8_t index, libusb_config_descriptor** config) override;
    void free_config_descriptor(libusb_config_descriptor* config) override;
    uint8_t bus_number() override { return 1; }
    uint8_t address() override;
    std::vector<uint8_t> port_numbers() override;
    int speed() override;

    int open() override { return model_->open(); }
    void close(libusb_device_handle* handle) override;
    int claim(libusb_device_handle* handle, int interface_number) override;
    int release(libusb_device_handle* handle, int interface_number) override;
    int get_configuration(libusb_device_handle* handle, int* configuration) override;
    int set_configuration(libusb_device_handle* handle, int configuration) override;
    int set_alt_setting(libusb_device_handle* handle, int interface_number, int setting) override;
    int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override;
    int reset(libusb_device_handle*) override { return model_->reset_port(); }
    int kernel_driver_active(libusb_device_handle* handle, int interface_number) override;
    int detach_kernel_driver(libusb_device_handle* handle, int interface_number) override;
    int attach_kernel_driver(libusb_device_handle* handle, int interface_number) override;
    int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override;
    int string_descriptor(libusb_device_handle* handle, uint8_t index, std::vector<uint8_t>* text) override;

    bool in_flight(const libusb_transfer* transfer) override;
    int submit(libusb_transfer* transfer) override;
    int cancel(libusb_transfer* transfer) override;

private:
    const std::shared_ptr<PluggedDevice> model_;
};

}  // namespace vd

// A plugged chip's answers to libusb's calls on a device and a handle, and
// the chip's part of the libusb surface (device_kind.h). Where the FT232H has
// no such thing (a kernel driver, alternate settings), each call returns
// what libusb returns for that.
#include "chip_device.h"

#include "device_kind.h"
#include "device_registry.h"
#include "usb_descriptors.h"

namespace vd {

int ChipDevice::device_descriptor(libusb_device_descriptor* descriptor) {
    *descriptor = vd::device_descriptor(*model_);
    return LIBUSB_SUCCESS;
}

int ChipDevice::config_descriptor(uint8_t index, libusb_config_descriptor** config) {
    if (index != 0) return LIBUSB_ERROR_NOT_FOUND;
    *config = new_config_descriptor(*model_);
    return LIBUSB_SUCCESS;
}

void ChipDevice::free_config_descriptor(libusb_config_descriptor* config) { vd::free_config_descriptor(config); }

uint8_t ChipDevice::address() { return static_cast<uint8_t>(model_->id() % 127 + 1); }

// Each virtual device has a root-hub port of its own.
std::vector<uint8_t> ChipDevice::port_numbers() { return {static_cast<uint8_t>(model_->id() % 255 + 1)}; }

int ChipDevice::speed() { return speed_of(*model_); }

int ChipDevice::claim(libusb_device_handle* handle, int interface_number) {
    return model_->claim(handle, interface_number);
}

int ChipDevice::release(libusb_device_handle* handle, int interface_number) {
    return model_->release(handle, interface_number);
}

int ChipDevice::get_configuration(libusb_device_handle*, int* configuration) {
    *configuration = kConfigurationValue;
    return LIBUSB_SUCCESS;
}

int ChipDevice::set_configuration(libusb_device_handle*, int configuration) {
    return configuration == kConfigurationValue || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int ChipDevice::set_alt_setting(libusb_device_handle*, int interface_number, int setting) {
    // libusb asks that the interface be claimed; the FT232H has setting 0 alone.
    if (interface_number != 0 || !model_->claimed()) return LIBUSB_ERROR_NOT_FOUND;
    return setting == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int ChipDevice::clear_halt(libusb_device_handle*, unsigned char endpoint) {
    return endpoint == kEndpointIn || endpoint == kEndpointOut ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

int ChipDevice::kernel_driver_active(libusb_device_handle*, int) { return 0; }

// No kernel driver is bound to a virtual device; 0 keeps libftdi from reading errno.
int ChipDevice::detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

int ChipDevice::attach_kernel_driver(libusb_device_handle*, int interface_number) {
    if (interface_number != 0) return LIBUSB_ERROR_NOT_FOUND;
    // The kernel finds no driver to bind, which is no error; a claimed
    // interface keeps its claim.
    return model_->claimed() ? LIBUSB_ERROR_BUSY : LIBUSB_SUCCESS;
}

int ChipDevice::set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

int ChipDevice::string_descriptor(libusb_device_handle*, uint8_t index, std::vector<uint8_t>* text) {
    const auto found = vd::string_descriptor(*model_, index);
    if (!found) return LIBUSB_ERROR_PIPE;
    text->assign(found->begin(), found->end());
    return LIBUSB_SUCCESS;
}

}  // namespace vd

void vd::usb::start_kind() {}

std::unique_ptr<vd::usb::EventContext> vd::usb::new_events() { return std::make_unique<vd::ChipEvents>(); }

std::vector<std::shared_ptr<vd::usb::Device>> vd::usb::listed_devices() {
    return vd::DeviceRegistry::instance().listed();
}

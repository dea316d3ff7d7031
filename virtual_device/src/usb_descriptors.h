// The FT232H's USB descriptors, as libusb's descriptor calls return them and
// as standard GET_DESCRIPTOR requests carry them.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <optional>
#include <string>

#include "plugged_device.h"

namespace vd {

constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint8_t kConfigurationValue = 1;

libusb_device_descriptor device_descriptor(PluggedDevice& model);
// One allocation holds a configuration descriptor and everything it points
// to; free it with free_config_descriptor.
libusb_config_descriptor* new_config_descriptor(PluggedDevice& model);
void free_config_descriptor(libusb_config_descriptor* config);
// The text of string descriptor `index`, if the device has one.
std::optional<std::string> string_descriptor(PluggedDevice& model, uint8_t index);
// Full speed for packets of 64 bytes and less, high speed above.
libusb_speed speed_of(PluggedDevice& model);
// A standard request to the device (recipient device, endpoint or
// interface): returns the bytes of its data stage or a libusb error.
int standard_request(PluggedDevice& model, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                     uint8_t* data, uint16_t length);

}  // namespace vd

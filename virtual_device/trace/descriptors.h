// USB descriptors as the bytes a device sends (USB 2.0, chapter 9), from and
// back to libusb's parsed structures: the trace keeps them in that form.
#pragma once

#include <libusb-1.0/libusb.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "wire.h"

namespace vd::trace {

std::vector<std::uint8_t> device_descriptor_bytes(const libusb_device_descriptor& descriptor);
// Throws TraceError (through `decoder`) unless `bytes` is a whole device descriptor.
libusb_device_descriptor parse_device_descriptor(const ByteView& bytes, const Decoder& decoder);

// A configuration descriptor, its interfaces, settings and endpoints, as the
// device sends them: each descriptor followed by its class-specific extra bytes.
std::vector<std::uint8_t> config_descriptor_bytes(const libusb_config_descriptor& config);

// A parsed configuration that owns everything its pointers reach.
class OwnedConfig {
public:
    // Throws TraceError (through `decoder`) where the bytes do not make a configuration.
    OwnedConfig(const std::vector<std::uint8_t>& bytes, const Decoder& decoder);
    OwnedConfig(const OwnedConfig&) = delete;
    OwnedConfig& operator=(const OwnedConfig&) = delete;
    libusb_config_descriptor* get() { return &config_; }

private:
    libusb_config_descriptor config_{};
    std::vector<libusb_interface> interfaces_;
    std::vector<std::vector<libusb_interface_descriptor>> settings_;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints_;
    std::vector<std::vector<std::uint8_t>> extras_;
};

}  // namespace vd::trace

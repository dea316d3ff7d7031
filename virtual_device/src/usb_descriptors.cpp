/*
 * Builds the virtual FT232H's USB descriptors from a PluggedDevice model, in two forms: as the
 * libusb structures that libusb's descriptor calls return, and as the little-endian byte sequences
 * that a standard GET_DESCRIPTOR control request carries. new_config_descriptor lays the
 * configuration, its single interface with one alternate setting and its two bulk endpoints out in
 * one heap block and links the pointers inside that block. free_config_descriptor frees that block
 * again through the config pointer. standard_request answers each control request by building a
 * whole reply vector, reusing these builders, and copies no more of it than the host asked for.
 */
#include "usb_descriptors.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace vd {

namespace {

constexpr uint16_t kBcdDevice = 0x0900;  // FT232H
constexpr uint16_t kLanguageEnglishUs = 0x0409;

// One allocation holds a configuration descriptor and everything it points to.
struct ConfigBlock {
    libusb_config_descriptor config;
    libusb_interface interface;
    libusb_interface_descriptor setting;
    libusb_endpoint_descriptor endpoints[2];
};

// Appends the low byte first, as USB multi-byte fields are little-endian: 0x0409 becomes 09 04.
void put16(std::vector<uint8_t>& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

// The configuration as the wire carries it: configuration, interface, endpoints.
std::vector<uint8_t> config_bytes(const libusb_config_descriptor& config) {
    // Reads only the first interface and its first alternate setting, which are the only ones
    // new_config_descriptor makes. wTotalLength is copied as stored, not counted from the bytes
    // produced.
    std::vector<uint8_t> out{config.bLength, config.bDescriptorType};
    put16(out, config.wTotalLength);
    out.insert(out.end(), {config.bNumInterfaces, config.bConfigurationValue, config.iConfiguration,
                           config.bmAttributes, config.MaxPower});
    const libusb_interface_descriptor& setting = config.interface[0].altsetting[0];
    out.insert(out.end(), {setting.bLength, setting.bDescriptorType, setting.bInterfaceNumber,
                           setting.bAlternateSetting, setting.bNumEndpoints, setting.bInterfaceClass,
                           setting.bInterfaceSubClass, setting.bInterfaceProtocol, setting.iInterface});
    // Each endpoint takes 7 bytes, in array order: length, type, address, attributes, a two-byte
    // packet size and the interval.
    for (int i = 0; i < setting.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = setting.endpoint[i];
        out.insert(out.end(),
                   {endpoint.bLength, endpoint.bDescriptorType, endpoint.bEndpointAddress, endpoint.bmAttributes});
        put16(out, endpoint.wMaxPacketSize);
        out.push_back(endpoint.bInterval);
    }
    return out;
}

// Fields go out in wire order, 1+1+2+1+1+1+1+2+2+2+1+1+1+1 = 18 bytes.
std::vector<uint8_t> device_bytes(const libusb_device_descriptor& device) {
    std::vector<uint8_t> out{device.bLength, device.bDescriptorType};
    put16(out, device.bcdUSB);
    out.insert(out.end(),
               {device.bDeviceClass, device.bDeviceSubClass, device.bDeviceProtocol, device.bMaxPacketSize0});
    put16(out, device.idVendor);
    put16(out, device.idProduct);
    put16(out, device.bcdDevice);
    out.insert(out.end(), {device.iManufacturer, device.iProduct, device.iSerialNumber, device.bNumConfigurations});
    return out;
}

// Index 0 answers with a language list that holds one language ID. Any other index takes its text
// from string_descriptor and widens each char to two bytes, so "FTDI" gives 2 + 8 = 10 bytes. An
// unknown index yields nullopt, which standard_request turns into a stall.
std::optional<std::vector<uint8_t>> string_bytes(PluggedDevice& model, uint8_t index) {
    std::vector<uint8_t> out{0, LIBUSB_DT_STRING};
    if (index == 0) {
        put16(out, kLanguageEnglishUs);
    } else {
        const auto text = string_descriptor(model, index);
        if (!text) return std::nullopt;
        for (const char c : *text) put16(out, static_cast<uint8_t>(c));  // UTF-16LE of ASCII
    }
    // The length byte is a placeholder until the whole reply is built and its size is known.
    out[0] = static_cast<uint8_t>(out.size());
    return out;
}

}  // namespace

// The string indices 1, 2 and 3 select string_descriptor's manufacturer, product and serial cases.
// The class fields stay zero through value-initialization, so the class is given by the interface.
libusb_device_descriptor device_descriptor(PluggedDevice& model) {
    libusb_device_descriptor descriptor{};
    descriptor.bLength = LIBUSB_DT_DEVICE_SIZE;
    descriptor.bDescriptorType = LIBUSB_DT_DEVICE;
    descriptor.bcdUSB = 0x0200;
    descriptor.bMaxPacketSize0 = 64;
    descriptor.idVendor = model.vendor();
    descriptor.idProduct = model.product();
    descriptor.bcdDevice = kBcdDevice;
    descriptor.iManufacturer = 1;
    descriptor.iProduct = 2;
    descriptor.iSerialNumber = 3;
    descriptor.bNumConfigurations = 1;
    return descriptor;
}

// Every pointer is aimed inside the same ConfigBlock, so the returned tree stays valid until
// free_config_descriptor. Endpoint slot 0 is IN and slot 1 is OUT.
libusb_config_descriptor* new_config_descriptor(PluggedDevice& model) {
    auto* block = new ConfigBlock{};
    // The same model value also decides speed_of, so the reported speed and the packet size agree.
    const auto max_packet_size = static_cast<uint16_t>(model.max_packet_size());
    for (int i = 0; i < 2; ++i) {
        libusb_endpoint_descriptor& endpoint = block->endpoints[i];
        endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
        endpoint.bEndpointAddress = i == 0 ? kEndpointIn : kEndpointOut;
        endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        endpoint.wMaxPacketSize = max_packet_size;
    }
    libusb_interface_descriptor& setting = block->setting;
    setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
    setting.bDescriptorType = LIBUSB_DT_INTERFACE;
    setting.bNumEndpoints = 2;
    setting.bInterfaceClass = LIBUSB_CLASS_VENDOR_SPEC;
    setting.bInterfaceSubClass = 0xFF;
    setting.bInterfaceProtocol = 0xFF;
    // Reuses string 2, the product name, as the interface's name.
    setting.iInterface = 2;
    setting.endpoint = block->endpoints;
    block->interface.altsetting = &setting;
    block->interface.num_altsetting = 1;
    libusb_config_descriptor& config = block->config;
    config.bLength = LIBUSB_DT_CONFIG_SIZE;
    config.bDescriptorType = LIBUSB_DT_CONFIG;
    // 9 + 9 + 2 × 7 = 32 bytes, which matches what config_bytes emits for this block.
    config.wTotalLength = LIBUSB_DT_CONFIG_SIZE + LIBUSB_DT_INTERFACE_SIZE + 2 * LIBUSB_DT_ENDPOINT_SIZE;
    config.bNumInterfaces = 1;
    config.bConfigurationValue = kConfigurationValue;
    config.bmAttributes = 0x80;  // bus powered
    config.MaxPower = 45;        // 90 mA
    config.interface = &block->interface;
    return &config;
}

void free_config_descriptor(libusb_config_descriptor* config) {
    // config is the first member of its ConfigBlock (a standard-layout type).
    delete reinterpret_cast<ConfigBlock*>(config);
}

// The serial is the model's id, zero-padded to six digits: id 42 gives "VD000042".
std::optional<std::string> string_descriptor(PluggedDevice& model, uint8_t index) {
    char text[32];
    switch (index) {
        case 1: return std::string("FTDI");
        case 2: return std::string("Virtual FT232H");
        case 3: std::snprintf(text, sizeof text, "VD%06d", model.id()); return std::string(text);
        default: return std::nullopt;
    }
}

// A packet size of 64 gives full speed, and 512 gives high speed.
libusb_speed speed_of(PluggedDevice& model) {
    return model.max_packet_size() <= 64 ? LIBUSB_SPEED_FULL : LIBUSB_SPEED_HIGH;
}

// The wIndex argument is unnamed and ignored, so the recipient makes no difference to the reply.
int standard_request(PluggedDevice& model, uint8_t request_type, uint8_t request, uint16_t value, uint16_t,
                     uint8_t* data, uint16_t length) {
    // An unplugged device fails every request, before its direction is even looked at.
    if (!model.plugged()) return LIBUSB_ERROR_NO_DEVICE;
    const bool device_to_host = (request_type & LIBUSB_ENDPOINT_IN) != 0;
    std::optional<std::vector<uint8_t>> reply;
    // wValue carries the descriptor type in its high byte and the index in its low byte: 0x0302
    // asks for string 2.
    if (device_to_host && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        const uint8_t type = static_cast<uint8_t>(value >> 8);
        const uint8_t index = static_cast<uint8_t>(value & 0xFF);
        if (type == LIBUSB_DT_DEVICE) reply = device_bytes(device_descriptor(model));
        if (type == LIBUSB_DT_STRING) reply = string_bytes(model, index);
        // Only index 0 exists, because there is one configuration. A temporary block is built,
        // serialized and freed.
        if (type == LIBUSB_DT_CONFIG && index == 0) {
            libusb_config_descriptor* config = new_config_descriptor(model);
            reply = config_bytes(*config);
            free_config_descriptor(config);
        }
    } else if (device_to_host && request == LIBUSB_REQUEST_GET_STATUS) {
        reply = std::vector<uint8_t>{0, 0};
    } else if (device_to_host && request == LIBUSB_REQUEST_GET_CONFIGURATION) {
        reply = std::vector<uint8_t>{kConfigurationValue};
    } else if (!device_to_host) {
        return 0;  // SET_FEATURE, CLEAR_FEATURE and the like: accepted
    }
    // A request the device does not know stalls its control pipe.
    if (!reply) return LIBUSB_ERROR_PIPE;
    // Truncates to the host's wLength. A host that asks for 9 bytes of the configuration gets only
    // its header, which holds wTotalLength (32). The return value is the number of bytes copied.
    const size_t size = std::min<size_t>(reply->size(), length);
    if (size > 0) std::memcpy(data, reply->data(), size);
    return static_cast<int>(size);
}

}  // namespace vd

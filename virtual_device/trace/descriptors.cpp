/*
 * Converts libusb device and configuration descriptors to raw USB descriptor bytes and back again,
 * for the trace format. device_descriptor_bytes and parse_device_descriptor mirror each other over
 * the 18 fixed bytes. config_descriptor_bytes walks the configuration tree depth-first and writes
 * each descriptor followed by its extra bytes. OwnedConfig parses bytes in that order back into a
 * libusb_config_descriptor tree whose pointers all point into storage the object owns. Malformed
 * input is reported through the Decoder's fail.
 */
#include "descriptors.h"

#include <utility>

namespace vd::trace {
namespace {

constexpr std::size_t kAudioEndpointSize = 9;  // endpoints of audio class devices carry two more fields

// Little-endian: the bytes 00 02 give 0x0200.
std::uint16_t load_u16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

// A null pointer or a non-positive length adds nothing.
void put_extra(std::vector<std::uint8_t>& out, const unsigned char* extra, int length) {
    if (extra != nullptr && length > 0) out.insert(out.end(), extra, extra + length);
}

// While parsing, these hold descriptors with their extras and endpoints in growable vectors,
// because the final arrays that the libusb pointers must reference do not exist yet.
struct EndpointPart {
    libusb_endpoint_descriptor descriptor{};
    std::vector<std::uint8_t> extra;
};

struct SettingPart {
    libusb_interface_descriptor descriptor{};
    std::vector<std::uint8_t> extra;
    std::vector<EndpointPart> endpoints;
};

}  // namespace

// The length and type are written as constants rather than copied from the struct, so the output
// always begins as a well-formed device descriptor.
std::vector<std::uint8_t> device_descriptor_bytes(const libusb_device_descriptor& d) {
    std::vector<std::uint8_t> out;
    Encoder e(out);
    e.u8(LIBUSB_DT_DEVICE_SIZE);
    e.u8(LIBUSB_DT_DEVICE);
    e.u16(d.bcdUSB);
    e.u8(d.bDeviceClass);
    e.u8(d.bDeviceSubClass);
    e.u8(d.bDeviceProtocol);
    e.u8(d.bMaxPacketSize0);
    e.u16(d.idVendor);
    e.u16(d.idProduct);
    e.u16(d.bcdDevice);
    e.u8(d.iManufacturer);
    e.u8(d.iProduct);
    e.u8(d.iSerialNumber);
    e.u8(d.bNumConfigurations);
    return out;
}

// The size must be exactly 18 bytes and byte 1 must be the device type, both checked before any
// field is decoded.
libusb_device_descriptor parse_device_descriptor(const ByteView& bytes, const Decoder& decoder) {
    if (bytes.size != LIBUSB_DT_DEVICE_SIZE || bytes.data[1] != LIBUSB_DT_DEVICE)
        decoder.fail("a device descriptor is not one");
    Decoder d(bytes.data, bytes.size, "a device descriptor");
    libusb_device_descriptor descriptor{};
    descriptor.bLength = d.u8();
    descriptor.bDescriptorType = d.u8();
    descriptor.bcdUSB = d.u16();
    descriptor.bDeviceClass = d.u8();
    descriptor.bDeviceSubClass = d.u8();
    descriptor.bDeviceProtocol = d.u8();
    descriptor.bMaxPacketSize0 = d.u8();
    descriptor.idVendor = d.u16();
    descriptor.idProduct = d.u16();
    descriptor.bcdDevice = d.u16();
    descriptor.iManufacturer = d.u8();
    descriptor.iProduct = d.u8();
    descriptor.iSerialNumber = d.u8();
    descriptor.bNumConfigurations = d.u8();
    return descriptor;
}

// Writes the configuration header and its extra, then each alternate setting of each interface
// with its extra, then each of that setting's endpoints with its own extra. OwnedConfig reattaches
// extras by exactly this order. wTotalLength is copied, not recounted.
std::vector<std::uint8_t> config_descriptor_bytes(const libusb_config_descriptor& config) {
    std::vector<std::uint8_t> out;
    Encoder e(out);
    e.u8(LIBUSB_DT_CONFIG_SIZE);
    e.u8(LIBUSB_DT_CONFIG);
    e.u16(config.wTotalLength);
    e.u8(config.bNumInterfaces);
    e.u8(config.bConfigurationValue);
    e.u8(config.iConfiguration);
    e.u8(config.bmAttributes);
    e.u8(config.MaxPower);
    put_extra(out, config.extra, config.extra_length);
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& interface = config.interface[i];
        for (int s = 0; s < interface.num_altsetting; ++s) {
            const libusb_interface_descriptor& setting = interface.altsetting[s];
            e.u8(LIBUSB_DT_INTERFACE_SIZE);
            e.u8(LIBUSB_DT_INTERFACE);
            e.u8(setting.bInterfaceNumber);
            e.u8(setting.bAlternateSetting);
            e.u8(setting.bNumEndpoints);
            e.u8(setting.bInterfaceClass);
            e.u8(setting.bInterfaceSubClass);
            e.u8(setting.bInterfaceProtocol);
            e.u8(setting.iInterface);
            put_extra(out, setting.extra, setting.extra_length);
            for (int p = 0; p < setting.bNumEndpoints; ++p) {
                const libusb_endpoint_descriptor& endpoint = setting.endpoint[p];
                // An endpoint whose bLength is 9 or more is written as 9 bytes, including bRefresh
                // and bSynchAddress. Any other endpoint is written as 7 bytes.
                const bool audio = endpoint.bLength >= kAudioEndpointSize;
                e.u8(audio ? kAudioEndpointSize : LIBUSB_DT_ENDPOINT_SIZE);
                e.u8(LIBUSB_DT_ENDPOINT);
                e.u8(endpoint.bEndpointAddress);
                e.u8(endpoint.bmAttributes);
                e.u16(endpoint.wMaxPacketSize);
                e.u8(endpoint.bInterval);
                if (audio) {
                    e.u8(endpoint.bRefresh);
                    e.u8(endpoint.bSynchAddress);
                }
                put_extra(out, endpoint.extra, endpoint.extra_length);
            }
        }
    }
    return out;
}

// Steps through the descriptors by each one's own length byte, and the first descriptor must be
// the configuration header.
OwnedConfig::OwnedConfig(const std::vector<std::uint8_t>& bytes, const Decoder& decoder) {
    std::vector<std::vector<SettingPart>> parts;  // by interface, then alternate setting
    std::vector<std::uint8_t> config_extra;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint8_t* d = &bytes[at];
        const std::size_t length = d[0];
        // A length of 0 would never advance the loop, and a length of 1 has no type byte. A
        // remainder shorter than the length means the data is cut off.
        if (length < 2 || bytes.size() - at < length) decoder.fail("a configuration descriptor is cut short");
        const std::uint8_t type = d[1];
        std::vector<std::uint8_t>* extra = &config_extra;
        if (at == 0) {
            if (type != LIBUSB_DT_CONFIG || length < LIBUSB_DT_CONFIG_SIZE)
                decoder.fail("a configuration descriptor does not start as one");
            config_.bLength = d[0];
            config_.bDescriptorType = type;
            config_.wTotalLength = load_u16(d + 2);
            config_.bNumInterfaces = d[4];
            config_.bConfigurationValue = d[5];
            config_.iConfiguration = d[6];
            config_.bmAttributes = d[7];
            config_.MaxPower = d[8];
            at += length;
            continue;
        }
        if (type == LIBUSB_DT_INTERFACE && length >= LIBUSB_DT_INTERFACE_SIZE) {
            // A new interface group starts whenever the interface number differs from that of the
            // previous setting, so the numbers 0, 0, 1 give two groups, of two settings and one.
            if (parts.empty() || parts.back().back().descriptor.bInterfaceNumber != d[2]) parts.emplace_back();
            SettingPart& setting = parts.back().emplace_back();
            // The bNumEndpoints copied here from d[4] is replaced later by the number of endpoints
            // actually found.
            setting.descriptor = {d[0], type, d[2], d[3], d[4], d[5], d[6], d[7], d[8], nullptr, nullptr, 0};
        } else if (type == LIBUSB_DT_ENDPOINT && length >= LIBUSB_DT_ENDPOINT_SIZE && !parts.empty()) {
            // An endpoint that appears before any interface falls to the last branch and becomes
            // configuration extra.
            EndpointPart& endpoint = parts.back().back().endpoints.emplace_back();
            // Bytes 7 and 8 are read only when the descriptor is long enough to hold them;
            // otherwise those fields are zero.
            const bool audio = length >= kAudioEndpointSize;
            endpoint.descriptor = {d[0],
                                   type,
                                   d[2],
                                   d[3],
                                   load_u16(d + 4),
                                   d[6],
                                   static_cast<std::uint8_t>(audio ? d[7] : 0),
                                   static_cast<std::uint8_t>(audio ? d[8] : 0),
                                   nullptr,
                                   0};
        } else {
            // Any other descriptor, whether class-specific or too short to be an interface or
            // endpoint, attaches to the latest endpoint of the current setting. Without such an
            // endpoint it attaches to the setting itself, and before any setting to the
            // configuration.
            if (!parts.empty()) {
                SettingPart& setting = parts.back().back();
                extra = setting.endpoints.empty() ? &setting.extra : &setting.endpoints.back().extra;
            }
            extra->insert(extra->end(), d, d + length);
        }
        at += length;
    }
    // Empty input skips the loop entirely, so this check is what rejects it.
    if (bytes.empty()) decoder.fail("a configuration descriptor is empty");
    // Every array is complete before any pointer into it is taken.
    const auto keep_extra = [this](std::vector<std::uint8_t>&& extra, const unsigned char** pointer, int* length) {
        *length = static_cast<int>(extra.size());
        *pointer = extra.empty() ? nullptr : extras_.emplace_back(std::move(extra)).data();
    };
    // keep_extra moves each extra into extras_ and points the descriptor at it. An empty extra
    // gives nullptr and a length of 0.
    keep_extra(std::move(config_extra), &config_.extra, &config_.extra_length);
    for (auto& interface : parts) {
        auto& settings = settings_.emplace_back();
        for (SettingPart& part : interface) {
            auto& endpoints = endpoints_.emplace_back();
            for (EndpointPart& endpoint : part.endpoints) {
                keep_extra(std::move(endpoint.extra), &endpoint.descriptor.extra, &endpoint.descriptor.extra_length);
                endpoints.push_back(endpoint.descriptor);
            }
            // Counts the endpoints actually parsed, so the tree stays consistent even when the
            // header's count disagreed.
            part.descriptor.bNumEndpoints = static_cast<std::uint8_t>(endpoints.size());
            part.descriptor.endpoint = endpoints.empty() ? nullptr : endpoints.data();
            keep_extra(std::move(part.extra), &part.descriptor.extra, &part.descriptor.extra_length);
            settings.push_back(part.descriptor);
        }
        // settings.data() is taken only after all of this interface's settings have been pushed.
        interfaces_.push_back(libusb_interface{settings.data(), static_cast<int>(settings.size())});
    }
    // Also recounted from the parsed groups, not taken from the header's byte 4.
    config_.bNumInterfaces = static_cast<std::uint8_t>(interfaces_.size());
    config_.interface = interfaces_.empty() ? nullptr : interfaces_.data();
}

}  // namespace vd::trace

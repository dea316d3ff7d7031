#include "ft232h_eeprom.h"

#include <array>

namespace vd {

namespace {

constexpr int kWords = 128;
constexpr uint16_t kChannelIsFifo = 0x0001;  // low nibble of word 0: channel A type

std::array<uint16_t, kWords> make_image(bool fifo) {
    std::array<uint16_t, kWords> image{};
    image[0] = fifo ? kChannelIsFifo : 0;
    image[1] = 0x0403;  // vendor id
    image[2] = 0x6014;  // product id
    image[3] = 0x0900;  // release: FT232H
    // The chip's checksum over every word but the last, which holds it.
    uint16_t checksum = 0xAAAA;
    for (int i = 0; i < kWords - 1; ++i) {
        checksum ^= image[i];
        checksum = static_cast<uint16_t>((checksum << 1) | (checksum >> 15));
    }
    image[kWords - 1] = checksum;
    return image;
}

}  // namespace

uint16_t ft232h_eeprom_word(uint16_t address, bool fifo) {
    static const std::array<uint16_t, kWords> fifo_image = make_image(true);
    static const std::array<uint16_t, kWords> uart_image = make_image(false);
    return (fifo ? fifo_image : uart_image)[address % kWords];
}

}  // namespace vd

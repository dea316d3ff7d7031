// The FT232H's configuration EEPROM (a 93C56: 128 little-endian words), as
// the vendor read-EEPROM request returns it word by word.
#pragma once

#include <cstdint>

namespace vd {

constexpr uint8_t kReadEepromRequest = 0x90;

// The word at `address` of an EEPROM that selects FIFO mode for channel A,
// or of one that leaves it a UART (`fifo` false); addresses wrap at the
// chip's 128 words, as on the real part.
uint16_t ft232h_eeprom_word(uint16_t address, bool fifo);

}  // namespace vd

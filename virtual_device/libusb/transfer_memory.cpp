// libusb_alloc_transfer and libusb_free_transfer: a transfer is one block
// with its isochronous packet descriptors, as libusb lays it out for callers.
#include <libusb-1.0/libusb.h>

#include <cstdlib>

#include "export.h"

extern "C" {

VD_EXPORT libusb_transfer* libusb_alloc_transfer(int iso_packets) {
    if (iso_packets < 0) return nullptr;
    const size_t size =
        sizeof(libusb_transfer) + static_cast<size_t>(iso_packets) * sizeof(libusb_iso_packet_descriptor);
    auto* transfer = static_cast<libusb_transfer*>(std::calloc(1, size));
    if (transfer) transfer->num_iso_packets = iso_packets;
    return transfer;
}

VD_EXPORT void libusb_free_transfer(libusb_transfer* transfer) {
    // As in libusb, the handle it was filled with may be closed by now, and
    // freeing a transfer still in flight is the caller's fault.
    if (!transfer) return;
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER) std::free(transfer->buffer);
    std::free(transfer);
}

}  // extern "C"

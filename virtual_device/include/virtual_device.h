/* Control API of the virtual USB line-sensor device.
 *
 * The library defines the libusb-1.0 API and is loaded with LD_PRELOAD, so the
 * real libftdi1 talks to virtual FT232H bridges plugged through this API.
 *
 * Every function returns an int: >= 0 on success (an id or a count where
 * documented), VD_ERROR_* (negative) on misuse. Devices are addressed by the
 * id vd_plug returns; an unplugged device keeps its id, logs and counters
 * until vd_reset. */
#ifndef VIRTUAL_DEVICE_H
#define VIRTUAL_DEVICE_H

#ifdef __cplusplus
extern "C" {
#endif

#define VD_ERROR_NO_SUCH_DEVICE (-1)
#define VD_ERROR_INVALID_ARGUMENT (-2)
#define VD_ERROR_OUT_OF_RANGE (-3)

/* Faults, each armed for its nth event of its own kind counted from arming. */
enum vd_fault {
    /* counted in commands received by the firmware */
    VD_FAULT_BAD_ANSWER_TAG = 1, /* answer tag "#ANZ", still 10 bytes */
    VD_FAULT_NO_ANSWER = 2,      /* command swallowed: no answer, no data */
    VD_FAULT_BAD_CHUNK_TAG = 3,  /* arg: index of the data chunk tagged "#DAZ" */
    VD_FAULT_LONG_CHUNK = 4,     /* arg: index of the chunk claiming the rest + 1 byte */
    VD_FAULT_SHORT_DATA = 5,     /* arg: payload bytes sent before silence */
    /* counted in libusb calls of the matching kind; arg: libusb error code */
    VD_FAULT_READ_ERROR = 6,     /* bulk IN */
    VD_FAULT_STALL = 7,          /* bulk IN waits its timeout, then LIBUSB_ERROR_TIMEOUT */
    VD_FAULT_WRITE_ERROR = 8,    /* bulk OUT */
    VD_FAULT_CONTROL_ERROR = 9,  /* control transfer */
    VD_FAULT_CLAIM_ERROR = 10,   /* libusb_claim_interface */
    VD_FAULT_RELEASE_ERROR = 11, /* libusb_release_interface */
    VD_FAULT_OPEN_ERROR = 12,    /* libusb_open */
    /* bulk IN: the device is unplugged first; arg: the libusb_transfer_status
     * every transfer in flight ends with, LIBUSB_TRANSFER_NO_DEVICE (the
     * default) or LIBUSB_TRANSFER_ERROR, as the host controller reports it */
    VD_FAULT_UNPLUG = 13,
    /* counted in libusb_cancel_transfer calls that find the transfer in flight */
    VD_FAULT_SLOW_CANCEL = 14, /* arg: milliseconds until the cancelled transfer is given back */
    VD_FAULT_LOST_CANCEL = 15  /* the cancelled transfer is never given back */
};

enum vd_counter_id {
    VD_COUNTER_OPENS = 0,
    VD_COUNTER_CLOSES = 1,
    VD_COUNTER_CLAIMS = 2,
    VD_COUNTER_RELEASES = 3,          /* claims dropped, by release or by close */
    VD_COUNTER_RELEASES_ON_CLOSE = 4, /* of which by libusb_close */
    VD_COUNTER_BULK_OUT_CALLS = 5,
    VD_COUNTER_BULK_OUT_BYTES = 6,
    VD_COUNTER_BULK_IN_CALLS = 7,
    VD_COUNTER_BULK_IN_DATA_BYTES = 8, /* without the status bytes */
    VD_COUNTER_CONTROL_CALLS = 9,
    VD_COUNTER_COMMANDS = 10,
    VD_COUNTER_HELD_OFF_US = 11, /* time the full chip held the sensor off, host not reading */
    VD_COUNTER_CANCELS = 12,
    VD_COUNTER_MOST_IN_FLIGHT = 13, /* the most bulk-IN transfers queued on the endpoint at once */
    VD_COUNTER_COUNT = 14
};

/* Bits of the flags vd_command reports. */
#define VD_COMMAND_TAG_OK 1
#define VD_COMMAND_VALUE_SIZE_OK 2
#define VD_COMMAND_KNOWN 4 /* a code the firmware implements */

/* Times are nanoseconds on CLOCK_MONOTONIC, the clock of Python's
 * time.monotonic_ns(). */

/* Whole library */
int vd_reset(void);               /* unplug and forget every device; REALISTIC timing */
int vd_set_timing(int realistic); /* 1: the chip's time rules (README); 0: FAST, never waits */
int vd_is_realistic(void);
int vd_fault_default_arg(int fault, int* arg);

/* Plugging */
int vd_plug(int vendor, int product); /* returns the new device's id (> 0) */
int vd_unplug(int id);
int vd_is_plugged(int id); /* 1 or 0 */
/* 1: a program in another process claims the device's interface, so a claim
 * from this process meets LIBUSB_ERROR_BUSY; 0: it lets go. Counted as a
 * claim and a release; an armed claim or release fault meets it first. */
int vd_set_held_elsewhere(int id, int held);

/* Bridge and firmware settings */
/* The descriptor's wMaxPacketSize, 0..65535; the bridge cuts packets at it too when it is 3 or more. */
int vd_set_max_packet_size(int id, int size);
int vd_set_bridge_packet_size(int id, int size);                  /* 3..65535; the descriptor stays */
int vd_set_chunk_sizes(int id, const int* sizes, int count);      /* 0..65535, not all 0; none = 4096 */
int vd_set_transfer_limits(int id, const int* limits, int count); /* 0 = no limit */
int vd_set_pattern(int id, int start);
int vd_set_image(int id, unsigned int seed);
int vd_set_link_rate(int id, long long bytes_per_second);
int vd_set_answer_delay_us(int id, long long microseconds);
int vd_set_send_immediate(int id, int enabled); /* flush the chip after each answer and frame */
/* What the EEPROM selects for channel A, read by the chip when plugged: FIFO
 * (1, the default) or the UART of a blank EEPROM (0). */
int vd_set_eeprom_fifo(int id, int fifo);

/* Faults and scripting */
int vd_inject(int id, int fault, int nth, int arg);
int vd_push_reply(int id, const unsigned char* bytes, int length);
int vd_push_bytes(int id, const unsigned char* bytes, int length);
/* Timed parts: part i is lengths[i] bytes (laid end to end in bytes) that reach
 * the bridge no earlier than delays_us[i] after now, or after the arrival of
 * the next command (the scheduled reply stands in for its answer and data). */
int vd_schedule_bytes(int id, const long long* delays_us, const int* lengths, const unsigned char* bytes, int count);
int vd_push_scheduled_reply(int id, const long long* delays_us, const int* lengths, const unsigned char* bytes,
                            int count);
/* As vd_schedule_bytes, with the delays counted from start_ns (not before
 * the moment the chip has been run up to). */
int vd_schedule_bytes_from(int id, long long start_ns, const long long* delays_us, const int* lengths,
                           const unsigned char* bytes, int count);

/* State and logs */
int vd_pending(int id, long long* bytes);
int vd_command_count(int id);
int vd_command(int id, int index, int* code, int* sequence, int* value, int* flags);
int vd_control_count(int id);
int vd_control(int id, int index, int* request_type, int* request, int* value, int* windex);
int vd_counter(int id, int counter, long long* value);
int vd_record_data(int id, int enabled);
/* Copies up to capacity recorded payload bytes; *size gets the full count. */
int vd_sent_data(int id, unsigned char* buffer, long long capacity, long long* size);
int vd_clear_logs(int id);
int vd_firmware_state(int id, int* timer_word, int* pixel_count);
/* The time between rows the firmware's timer word makes: the timer value in microseconds. */
int vd_line_period_ns(int id, long long* nanoseconds);
int vd_bridge_state(int id, int* bitmode, int* bitmask, int* latency_ms);
/* The chip's own clock: when its latency timer last started (the last
 * bulk-IN packet went out), and, while recording (off by default), every
 * bulk-IN packet with its length including the status bytes and the bulk IN
 * it went into (1 for the first counted in VD_COUNTER_BULK_IN_CALLS). Like
 * vd_pending and the counters, they tell what the chip did up to the last
 * libusb call that ran it (the chip's turns happen inside libusb calls). */
int vd_latency_timer_start(int id, long long* ns);
int vd_record_packets(int id, int enabled);
int vd_packet_count(int id);
int vd_packet(int id, int index, long long* sent_ns, int* size, int* transfer);

#ifdef __cplusplus
}
#endif

#endif

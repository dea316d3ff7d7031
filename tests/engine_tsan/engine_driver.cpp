// Drives the streaming engine from several threads at once for
// ThreadSanitizer (scripts/tsan-engine): a lossless reader, a latest-only
// reader, a thread that changes the exposure and rows and pauses, device
// failures and an unplug with reopening, and a close from yet another
// thread. Exits 0 when every frame came in order and in step.
#include <virtual_device.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "stream_engine.h"

namespace {

constexpr int kVendor = 0x0403;
constexpr int kProduct = 0x6014;
constexpr std::uint32_t kRows = 4;
constexpr auto kRunFor = std::chrono::seconds(3);

// Arms a fault with its default argument; false when refused.
bool inject(int device, int fault, int nth) {
    int arg = 0;
    return vd_fault_default_arg(fault, &arg) >= 0 && vd_inject(device, fault, nth, arg) >= 0;
}

int failed(const char* what) {
    std::fprintf(stderr, "engine_driver: %s\n", what);
    return 1;
}

// Takes items until the stream ends; counts frames, checks their order and
// that each one's first sample is the pattern's (the device in step).
struct Consumer {
    usbdev::StreamEngine& engine;
    std::uint64_t reader;
    bool lossless;
    std::uint64_t frames = 0;
    bool in_order = true;

    void operator()() {
        std::uint64_t last = 0;
        for (;;) {
            const auto item = engine.next(reader, std::chrono::milliseconds(50));
            if (!item) {
                if (engine.finished(reader)) return;
                continue;
            }
            const auto* frame = std::get_if<usbdev::StreamFrameInfo>(&*item);
            if (frame == nullptr) continue;
            std::uint16_t first = 0;
            std::memcpy(&first, engine.ring().slot(frame->slot), sizeof first);
            if (frame->number <= last || first != 0x8000) in_order = false;
            last = frame->number;
            ++frames;
            // Now and then long enough for every slot to fill.
            if (lossless && frames % 32 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            engine.release(frame->slot);
        }
    }
};

}  // namespace

int main() {
    vd_reset();
    int device = vd_plug(kVendor, kProduct);
    vd_set_pattern(device, 0);
    usbdev::EngineSettings settings;
    settings.vendor_id = kVendor;
    settings.product_id = kProduct;
    settings.timeout_ms = 150;
    settings.rows = kRows;
    settings.most_rows = 2 * kRows;
    settings.exposure = 300;
    settings.buffer_bytes = 8 * 2 * kRows * 4102 * 2;  // a few slots: the lossless reader makes reading wait
    settings.reopen = true;
    usbdev::StreamEngine engine(settings);
    if (!engine.wait_opened(std::chrono::seconds(10))) return failed("the device did not open");

    Consumer lossless{engine, engine.attach(true), true};
    Consumer latest{engine, engine.attach(false), false};
    std::thread lossless_thread(std::ref(lossless));
    std::thread latest_thread(std::ref(latest));
    std::atomic<bool> done{false};
    std::thread changer([&] {
        for (std::uint32_t round = 0; !done; ++round) {
            engine.set_exposure(100 + round % 50);
            engine.set_rows(round % 2 == 0 ? kRows : 2 * kRows);
            if (round % 10 == 5) engine.pause();
            if (round % 10 == 6) engine.start();
            static_cast<void>(engine.statistics());
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
    });
    engine.start();
    std::this_thread::sleep_for(kRunFor / 3);
    bool armed = inject(device, VD_FAULT_BAD_CHUNK_TAG, 1);
    std::this_thread::sleep_for(kRunFor / 3);
    armed = inject(device, VD_FAULT_UNPLUG, 2) && armed;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    device = vd_plug(kVendor, kProduct);
    vd_set_pattern(device, 0);
    std::this_thread::sleep_for(kRunFor / 3);
    std::thread closer([&] { engine.close(); });
    closer.join();
    done = true;
    changer.join();
    lossless_thread.join();
    latest_thread.join();
    const usbdev::EngineStatistics statistics = engine.statistics();
    std::printf(
        "engine_driver: %llu frames, %llu failures, %llu reopens, %llu overruns; lossless %llu, latest %llu\n",
        static_cast<unsigned long long>(statistics.frames), static_cast<unsigned long long>(statistics.failures),
        static_cast<unsigned long long>(statistics.reopens), static_cast<unsigned long long>(statistics.overruns),
        static_cast<unsigned long long>(lossless.frames), static_cast<unsigned long long>(latest.frames));
    if (!armed) return failed("a fault was refused");
    if (!lossless.in_order || !latest.in_order) return failed("a frame came out of order or out of step");
    if (lossless.frames != statistics.frames) return failed("the lossless reader missed frames");
    if (statistics.reopens != 1) return failed("the device was not opened again");
    if (statistics.overruns == 0) return failed("reading never waited for a free slot");
    return 0;
}

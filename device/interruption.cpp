/*
 * Holds two interruption sources: a process-wide installed function and a per-thread stop flag
 * that StopFlag sets and restores; check_interruption prefers the thread's flag over the installed
 * check.
 */
#include "interruption.h"

namespace usbdev {
namespace {

std::atomic<InterruptionCheck> installed{nullptr};
thread_local const std::atomic<bool>* thread_stop_flag = nullptr;

}  // namespace

void set_interruption_check(InterruptionCheck check) { installed.store(check); }

void check_interruption() {
    if (thread_stop_flag != nullptr) {
        if (thread_stop_flag->load(std::memory_order_relaxed)) throw Stopped();
        return;
    }
    if (InterruptionCheck check = installed.load()) check();
}

// Saving the thread's former flag lets nested StopFlags restore it in reverse order.
StopFlag::StopFlag(const std::atomic<bool>& stop) : previous_(thread_stop_flag) { thread_stop_flag = &stop; }

StopFlag::~StopFlag() { thread_stop_flag = previous_; }

}  // namespace usbdev

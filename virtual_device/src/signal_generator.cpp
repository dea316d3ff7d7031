/*
 * Supplies each frame's rows, either as a counting test pattern or as a synthetic spectrum made
 * from a seed. For spectra, a noise table is built once per seed and a profile is built per pixel
 * count and exposure. The two are combined into a bank of 64 finished rows, cached until the pixel
 * count or timer word changes. Each frame copies bank rows, picked by hashing a per-frame key with
 * the row number.
 */
#include "signal_generator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace vd {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kDarkLevel = 1500;
constexpr int kFixedPatternSpread = 40;      // per-pixel dark offset, peak to peak
constexpr double kCountsPerExposure = 19.0;  // exposure 1000 puts the tallest peak near 20,000
constexpr double kNoiseSigma = 12.0;
constexpr size_t kNoiseTableSize = size_t{1} << 17;  // leaves room for any pixel count <= 65536
constexpr int kPeaks = 5;
constexpr size_t kBankRows = 64;  // distinct noise realisations per exposure

// A 64-bit mixing function: each input bit affects the whole output, so consecutive inputs give
// unrelated-looking values.
uint64_t mix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // Counter-based: each draw hashes the next state value and keeps its top 53 bits, which gives
    // a double in [0, 1).
    double uniform() { return static_cast<double>(mix(state_++) >> 11) * 0x1.0p-53; }
    double between(double low, double high) { return low + (high - low) * uniform(); }

private:
    uint64_t state_;
};

void put_word(uint8_t* out, uint32_t word) {
    out[0] = static_cast<uint8_t>(word & 0xFF);
    out[1] = static_cast<uint8_t>((word >> 8) & 0xFF);
}

class PatternRows : public RowSource {
public:
    PatternRows(uint16_t start, int pixel_count) : start_(start), pixel_count_(pixel_count) {}

    void fill_row(uint64_t row, uint8_t* out) const override {
        // Pixels count up by one across the whole frame and wrap at 16 bits; with start 0 and 4102
        // pixels, row 1 begins at 4102.
        uint64_t word = start_ + row * static_cast<uint64_t>(pixel_count_);
        for (int p = 0; p < pixel_count_; ++p, ++word) put_word(out + 2 * p, static_cast<uint32_t>(word & 0xFFFF));
    }

private:
    uint16_t start_;
    int pixel_count_;
};

// Each row is one of a bank of ready-made rows, picked by a hash of the
// frame and row: a frame costs the host little more than copying it, as a
// real sensor costs nothing to produce.
class ImageRows : public RowSource {
public:
    ImageRows(std::shared_ptr<const std::vector<uint8_t>> bank, size_t row_bytes, uint64_t frame_key)
        : bank_(std::move(bank)), row_bytes_(row_bytes), frame_key_(frame_key) {}

    void fill_row(uint64_t row, uint8_t* out) const override {
        const size_t pick = mix(frame_key_ ^ (row * 0xD1B54A32D192ED03ull)) % kBankRows;
        std::memcpy(out, bank_->data() + pick * row_bytes_, row_bytes_);
    }

private:
    std::shared_ptr<const std::vector<uint8_t>> bank_;
    size_t row_bytes_;
    uint64_t frame_key_;
};

std::shared_ptr<const std::vector<int16_t>> make_noise(uint32_t seed) {
    Random random(mix(seed) ^ 0x6E6F697365ull);
    auto table = std::make_shared<std::vector<int16_t>>(kNoiseTableSize);
    // A sum of four uniforms is close enough to Gaussian for sensor noise.
    const double scale = kNoiseSigma / std::sqrt(4.0 / 3.0);
    for (auto& value : *table) {
        double sum = 0;
        for (int i = 0; i < 4; ++i) sum += random.between(-1.0, 1.0);
        value = static_cast<int16_t>(std::lround(sum * scale));
    }
    return table;
}

std::shared_ptr<const std::vector<int32_t>> make_profile(uint32_t seed, int pixel_count, double exposure) {
    Random random(mix(seed) ^ 0x70726F66696C65ull);
    struct Peak {
        double center, width, height;
    };
    Peak peaks[kPeaks];
    for (int i = 0; i < kPeaks; ++i)
        peaks[i] = {random.between(0.08, 0.92), random.between(0.004, 0.02), i == 0 ? 1.0 : random.between(0.35, 0.9)};
    const double phase = random.uniform();

    auto profile = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(pixel_count));
    const double span = pixel_count > 1 ? pixel_count - 1 : 1;
    for (int p = 0; p < pixel_count; ++p) {
        const double x = p / span;
        const double edge = 2 * x - 1;
        // Away from the peaks, the shape is a 0.12 floor plus a ripple of ±0.04 and a bowed term
        // that reaches 0.05 at mid-width and 0 at the ends.
        double shape = 0.12 + 0.04 * std::sin(2 * kPi * (1.3 * x + phase)) + 0.05 * (1 - edge * edge);
        for (const auto& peak : peaks) {
            const double d = (x - peak.center) / peak.width;
            shape += peak.height * std::exp(-0.5 * d * d);
        }
        // Each pixel gets a fixed dark offset within ±20 of 1500. It is drawn after the peaks, so
        // the same seed and pixel count rebuild the same profile.
        const double dark = kDarkLevel + random.between(-0.5, 0.5) * kFixedPatternSpread;
        const double counts = dark + kCountsPerExposure * exposure * shape;
        (*profile)[p] = static_cast<int32_t>(std::min(counts, 1.0e6));
    }
    return profile;
}

// Rows of wire bytes: the profile plus a slice of the noise table at a
// different offset for each row, clipped to the sensor's range.
std::shared_ptr<const std::vector<uint8_t>> make_row_bank(const std::vector<int32_t>& profile,
                                                          const std::vector<int16_t>& noise, uint32_t seed) {
    const size_t pixels = profile.size();
    // Every start in 0..offsets-1 leaves room for a full row of noise; with 4102 pixels there are
    // 131072 − 4102 + 1 = 126,971 starts.
    const size_t offsets = noise.size() - pixels + 1;
    auto bank = std::make_shared<std::vector<uint8_t>>(kBankRows * pixels * 2);
    for (size_t r = 0; r < kBankRows; ++r) {
        const int16_t* slice = noise.data() + mix(mix(seed) ^ (r * 0x9E3779B97F4A7C15ull)) % offsets;
        uint8_t* out = bank->data() + r * pixels * 2;
        for (size_t p = 0; p < pixels; ++p) {
            // Example: a sum of 1500 is 0x05DC; with its top bit flipped it becomes 0x85DC, which
            // is sent as DC 85.
            const int32_t sample = std::clamp<int32_t>(profile[p] + slice[p], 0, 0xFFFF);
            put_word(out + 2 * p, static_cast<uint32_t>(sample) ^ 0x8000u);
        }
    }
    return bank;
}

}  // namespace

double exposure_of(uint32_t timer_word) {
    static const double decades[] = {1, 10, 100, 1000};
    // Multiplies the low 10 bits by a decade picked by bits 16 and 17; bits 10 to 15 are ignored.
    // Example: 0x00020064 gives 100 × 100 = 10,000.
    return (timer_word & 0x3FF) * decades[(timer_word >> 16) & 0x3];
}

void SignalGenerator::set_pattern(uint16_t start) {
    pattern_ = true;
    pattern_start_ = start;
}

void SignalGenerator::set_image(uint32_t seed) {
    pattern_ = false;
    // The noise and bank are dropped only for a new seed or when no noise was built yet. The frame
    // count restarts either way, so the same seed replays the same frames.
    if (seed != seed_ || !noise_) {
        noise_.reset();
        bank_.reset();
    }
    seed_ = seed;
    frames_ = 0;
}

std::shared_ptr<const RowSource> SignalGenerator::next_frame(int pixel_count, uint32_t timer_word) {
    if (pattern_) return std::make_shared<PatternRows>(pattern_start_, pixel_count);
    const uint64_t frame_key = mix(mix(seed_) + frames_++);
    return std::make_shared<ImageRows>(bank_for(pixel_count, timer_word), 2 * static_cast<size_t>(pixel_count),
                                       frame_key);
}

std::shared_ptr<const std::vector<uint8_t>> SignalGenerator::bank_for(int pixel_count, uint32_t timer_word) {
    // A frame already handed out holds its own reference to the bank, so a rebuild here leaves it
    // reading the old bank. The noise table depends only on the seed and is kept.
    if (!bank_ || bank_pixels_ != pixel_count || bank_word_ != timer_word) {
        if (!noise_) noise_ = make_noise(seed_);
        const auto profile = make_profile(seed_, pixel_count, exposure_of(timer_word));
        bank_ = make_row_bank(*profile, *noise_, seed_);
        bank_pixels_ = pixel_count;
        bank_word_ = timer_word;
    }
    return bank_;
}

}  // namespace vd

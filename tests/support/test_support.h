// Helpers shared by every test executable: exact-message error checks, standard-error capture,
// an allocation counter, and small builders for model files.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ryk/isa.h>

namespace ryk {
class DSP;
}

namespace ryk::test {

// Whether a level's multiply-adds are fused: all but the x86-64 baseline and WebAssembly's SIMD128.
inline bool level_fuses(IsaLevel level)
{
    return level != IsaLevel::BASELINE && level != IsaLevel::SIMD128;
}

// Runs fn and expects it to throw E (or a subclass) whose what() is exactly `message`.
template <typename E, typename Fn> void expect_error(Fn&& fn, const std::string& message)
{
    try {
        fn();
    } catch (const E& e) {
        EXPECT_EQ(std::string(e.what()), message);
        return;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "threw another type of error: " << e.what();
        return;
    }
    ADD_FAILURE() << "did not throw; expected: " << message;
}

// What fn writes to standard error (both std::cerr and the C stream).
std::string capture_stderr(const std::function<void()>& fn);

// Counts heap allocations (malloc, calloc, realloc, aligned allocations, operator new) made on
// this thread while the scope is alive. Under the address sanitizer the counter cannot hook
// malloc; available() is then false and tests skip themselves.
class NoAllocationScope {
  public:
    NoAllocationScope();
    ~NoAllocationScope();
    std::size_t count() const;
    static bool available();

  private:
    std::size_t start;
};

// Feeds a mono signal through model.process in blocks whose sizes cycle through `pattern`
// (the last block may be shorter) and returns the output, NaN where nothing was written.
std::vector<double> process_in_blocks(DSP& model, const std::vector<double>& input, const std::vector<int>& pattern);

// The bits of a float, for exact comparisons that also tell -0 from +0 and NaN payloads apart.
std::uint32_t bits_of(float x);

// Seeded uniform weights in [-scale, scale].
std::vector<float> random_weights(std::size_t count, unsigned seed, float scale = 0.5f);

// A complete model-file document.
nlohmann::json model_document(const std::string& architecture, const nlohmann::json& config,
                              const std::vector<float>& weights, double sample_rate = 48000.0);

// A small WaveNet (one layer array of two layers, 4 channels) whose channels can be sliced to 2 of 4.
nlohmann::json small_slimmable_wavenet();

// A unique path in the test's temporary folder; the file is removed at process end by the OS cleanup of /tmp.
std::string temp_path(const std::string& name);
void write_text_file(const std::string& path, const std::string& text);
void write_binary_file(const std::string& path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> read_binary_file(const std::string& path);

} // namespace ryk::test

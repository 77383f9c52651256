/*
 * Gives tests their shared tools: capturing standard error, counting allocations, running a model
 * block by block, building model documents and handling scratch files. The pieces build on each
 * other: the small WaveNet document is assembled from seeded random weights, and the capture
 * writes to a path from the temporary-file helper. That helper keeps a directory and a running
 * number for the whole process, and the capture redirects standard error process-wide until its
 * callback returns or throws.
 */
#include "test_support.h"

#include <cstring>
#include <ryk/dsp.h>

#include "allocation_count/allocation_count.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

namespace ryk::test {

// Output is caught on two routes: std::cerr through a swapped stream buffer, and C stdio or direct
// writes through descriptor 2. The result holds all the std::cerr text first, so the order between
// the two routes is lost.
std::string capture_stderr(const std::function<void()>& fn)
{
    std::cerr.flush();
    std::fflush(stderr);
    const std::string path = temp_path("stderr_capture");
    std::FILE* file = std::fopen(path.c_str(), "w+");
    const int saved = dup(2);
    dup2(fileno(file), 2);
    std::stringstream text;
    auto* old = std::cerr.rdbuf(text.rdbuf());
    try {
        fn();
    } catch (...) {
        std::cerr.rdbuf(old);
        // Flushing must come before descriptor 2 is restored, or text still buffered by stdio
        // would reach the real standard error.
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::fclose(file);
        throw;
    }
    std::cerr.rdbuf(old);
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(file);
    std::ifstream in(path, std::ios::binary);
    const std::string c_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(path.c_str());
    return text.str() + c_text;
}

// The counter is per thread, so count() must be called on the thread that constructed the scope.
NoAllocationScope::NoAllocationScope() : start(allocation_count::thread_allocations()) {}
NoAllocationScope::~NoAllocationScope() = default;
std::size_t NoAllocationScope::count() const
{
    return allocation_count::thread_allocations() - start;
}
bool NoAllocationScope::available()
{
    // ThreadSanitizer reports every allocation to the counter's hook; the address sanitizer's build
    // is not relied on to.
#if defined(RYK_SANITIZE) && !defined(__SANITIZE_THREAD__)
    return false;
#else
    return true;
#endif
}

std::vector<double> process_in_blocks(DSP& model, const std::vector<double>& input, const std::vector<int>& pattern)
{
    // Prefilling with NaN makes any sample the model fails to write stand out.
    std::vector<double> output(input.size(), std::numeric_limits<double>::quiet_NaN());
    std::size_t done = 0;
    for (std::size_t k = 0; done < input.size(); ++k) {
        // The pattern repeats and the last block is cut to fit: 10 samples with pattern {4, 3} run
        // as 4, 3, 3. The pattern must not be empty.
        const int n = static_cast<int>(std::min<std::size_t>(pattern[k % pattern.size()], input.size() - done));
        const double* in[] = {input.data() + done};
        double* out[] = {output.data() + done};
        model.process(in, out, n);
        done += static_cast<std::size_t>(n);
    }
    return output;
}

std::uint32_t bits_of(float x)
{
    std::uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

std::vector<float> random_weights(std::size_t count, unsigned seed, float scale)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> w(count);
    for (auto& v : w)
        v = dist(rng);
    return w;
}

nlohmann::json model_document(const std::string& architecture, const nlohmann::json& config,
                              const std::vector<float>& weights, double sample_rate)
{
    nlohmann::json doc = {
        {"version", "0.5.0"}, {"architecture", architecture}, {"config", config}, {"weights", weights}};
    // A rate of zero or less leaves the key out of the document.
    if (sample_rate > 0)
        doc["sample_rate"] = sample_rate;
    return doc;
}

nlohmann::json small_slimmable_wavenet()
{
    const nlohmann::json layer = {
        {"input_size", 1},
        {"condition_size", 1},
        {"channels", 4},
        {"kernel_size", 2},
        {"dilations", {1, 2}},
        {"activation", "Tanh"},
        {"head_size", 1},
        {"head_bias", true},
        {"slimmable", {{"method", "slice_channels_uniform"}, {"kwargs", {{"allowed_channels", {2, 4}}}}}}};
    // 4 (input 1x1) + per layer 4*4*2+4 (conv) + 4 (mixin) + 16+4 (layer 1x1), + head 4+1, + head scale
    const std::size_t count = 4 + 2 * (36 + 4 + 20) + 5 + 1;
    // The count is 4 + 2 * 60 + 5 + 1 = 130; changing channels, kernel size or dilations above
    // changes it.
    return model_document("WaveNet", {{"layers", {layer}}, {"head_scale", 1.0}}, random_weights(count, 5, 0.3f));
}

std::string temp_path(const std::string& name)
{
    static const std::string dir = [] {
        char pattern[] = "/tmp/ryk-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        return std::string(made ? made : "/tmp");
    }();
    static int serial = 0;
    // The number keeps repeated names apart: two calls with "a" end in "1-a" and "2-a".
    return dir + "/" + std::to_string(++serial) + "-" + name;
}

void write_text_file(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the text is written out before
    // returning.
    std::ofstream(path, std::ios::binary) << text;
}

void write_binary_file(const std::string& path, const std::vector<unsigned char>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<unsigned char> read_binary_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace ryk::test

// lv2_minimal_host: the plug-in driven through lv2_descriptor alone, with no host library, for
// machines that have none (the aarch64 build under qemu). It offers urid:map and log but no worker,
// so the state's restore builds the model and cabinet itself; the ports are laid out by ports.h and set
// to the parameter table's defaults. The output (raw 32-bit floats, interleaved, in the machine's byte
// order) must be the same bits on every machine for the same input.
//
// lv2_minimal_host BUNDLE URI BLOCK INPUT.wav OUTPUT MODEL [IR]
// The stereo plug-in gets the input on the left and the input reversed on the right.
#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "audio_input/wav_reader.h"
#include "ports.h"

namespace {

// The size is taken before the insertion, so ids start at 1 and LV2's reserved 0 is not given out.
// A URI seen before keeps its id.
struct UridMap {
    std::map<std::string, LV2_URID> ids;
    static LV2_URID map(LV2_URID_Map_Handle handle, const char* uri)
    {
        auto& ids = static_cast<UridMap*>(handle)->ids;
        const auto [at, inserted] = ids.emplace(uri, static_cast<LV2_URID>(ids.size() + 1));
        return at->second;
    }
};

int print_log(LV2_Log_Handle, LV2_URID, const char* format, va_list args)
{
    return std::vfprintf(stderr, format, args);
}
int print_log_variadic(LV2_Log_Handle handle, LV2_URID type, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int written = print_log(handle, type, format, args);
    va_end(args);
    return written;
}

// The state restore() reads: the model's and the cabinet's paths.
struct SavedState {
    // Keyed by the mapped property URI. A property left out here is one the plug-in finds unsaved,
    // which is how a missing IR argument shows.
    std::map<LV2_URID, std::string> paths;
    LV2_URID path_type = 0;
    static const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
    {
        // The size counts the terminating null, as LV2 path values require. The pointer leads into
        // the map, so the SavedState must stay unchanged while restore() runs.
        const auto* self = static_cast<const SavedState*>(handle);
        const auto found = self->paths.find(key);
        if (found == self->paths.end())
            return nullptr;
        *size = found->second.size() + 1;
        *type = self->path_type;
        *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
        return found->second.c_str();
    }
};

int fail(const std::string& message)
{
    std::fprintf(stderr, "lv2_minimal_host: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // argc counts the program name: six arguments give 7, and the optional IR makes 8.
    if (argc < 7 || argc > 8)
        return fail("usage: lv2_minimal_host BUNDLE URI BLOCK INPUT.wav OUTPUT MODEL [IR]");
    // LV2 expects the bundle path to end with a separator; it also joins the library's name below.
    const std::string bundle = std::string(argv[1]) + "/";
    const std::string uri = argv[2];
    const int block = std::atoi(argv[3]);
    // atoi() gives 0 for text that is not a number, so this refuses that too.
    if (block < 1 || block > 4096)
        return fail("the block must be 1 to 4096 frames");

    void* library = dlopen((bundle + "ryk.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return fail(dlerror());
    const auto descriptor_of = reinterpret_cast<LV2_Descriptor_Function>(dlsym(library, "lv2_descriptor"));
    if (descriptor_of == nullptr)
        return fail("no lv2_descriptor");
    const LV2_Descriptor* descriptor = nullptr;
    // A null descriptor ends the plug-in's list, so the index needs no known limit.
    for (uint32_t i = 0; const LV2_Descriptor* d = descriptor_of(i); ++i)
        if (uri == d->URI)
            descriptor = d;
    if (descriptor == nullptr)
        return fail("no plug-in " + uri);
    // The length test keeps size() - 7 from wrapping round on a short URI, where compare() would
    // throw. A URI ending in "#stereo" gives 2, others 1.
    const int channels = uri.size() > 7 && uri.compare(uri.size() - 7, 7, "#stereo") == 0 ? 2 : 1;

    std::vector<float> input;
    double rate = 0.0;
    // The file's own rate goes to instantiate() below; nothing is resampled here.
    if (ryk::load_wav_file(argv[4], input, rate) != ryk::WavLoadResult::Success)
        return fail(std::string("cannot read ") + argv[4]);

    UridMap ids;
    LV2_URID_Map map{&ids, UridMap::map};
    LV2_Log_Log log{nullptr, print_log_variadic, print_log};
    const LV2_Feature map_feature{LV2_URID__map, &map};
    const LV2_Feature log_feature{LV2_LOG__log, &log};
    const LV2_Feature* features[] = {&map_feature, &log_feature, nullptr};
    LV2_Handle plugin = descriptor->instantiate(descriptor, rate, bundle.c_str(), features);
    if (plugin == nullptr)
        return fail("instantiation failed");

    // Every port connected: the atom ports to empty sequences, the controls to their defaults.
    std::vector<uint8_t> control(sizeof(LV2_Atom_Sequence));
    std::vector<uint8_t> notify(8192);
    // A sequence with a body but no events. It is never refilled, so the plug-in gets its paths
    // through restore() and no messages during the blocks.
    auto* control_sequence = reinterpret_cast<LV2_Atom_Sequence*>(control.data());
    control_sequence->atom = {sizeof(LV2_Atom_Sequence_Body), map.map(map.handle, LV2_ATOM__Sequence)};
    control_sequence->body = {0, 0};
    descriptor->connect_port(plugin, ryk::plugin::control_port, control.data());
    descriptor->connect_port(plugin, ryk::plugin::notify_port, notify.data());
    float latency = 0.0f;
    descriptor->connect_port(plugin, ryk::plugin::latency_port, &latency);
    // Sized before connecting and not resized later, because the plug-in keeps the address of each
    // element. The meters and audio buffers below follow the same rule.
    std::vector<float> parameters(ryk::processor::parameter_count);
    for (int p = 0; p < ryk::processor::parameter_count; ++p) {
        parameters[p] = ryk::processor::parameters[p].fallback;
        descriptor->connect_port(plugin, ryk::plugin::parameter_port(p, channels), &parameters[p]);
    }
    std::vector<float> meters(ryk::processor::meter_count);
    for (int m = 0; m < ryk::processor::meter_count; ++m)
        descriptor->connect_port(plugin, ryk::plugin::meter_port(m, channels), &meters[m]);
    std::vector<std::vector<float>> in(channels, std::vector<float>(block));
    std::vector<std::vector<float>> out(channels, std::vector<float>(block));
    for (int c = 0; c < channels; ++c) {
        descriptor->connect_port(plugin, ryk::plugin::first_audio_port + c, in[c].data());
        descriptor->connect_port(plugin, ryk::plugin::first_audio_port + channels + c, out[c].data());
    }

    SavedState state;
    state.path_type = map.map(map.handle, LV2_ATOM__Path);
    state.paths[map.map(map.handle, "https://ryk.dev/lv2/ryk#model")] = argv[6];
    if (argc == 8)
        state.paths[map.map(map.handle, "https://ryk.dev/lv2/ryk#ir")] = argv[7];
    const auto* state_interface =
        static_cast<const LV2_State_Interface*>(descriptor->extension_data(LV2_STATE__interface));
    if (state_interface == nullptr)
        return fail("no state interface");
    descriptor->activate(plugin);
    // Must precede the loop, as this is the only place the model and cabinet are handed over.
    if (state_interface->restore(plugin, SavedState::retrieve, &state, 0, features) != LV2_STATE_SUCCESS)
        return fail("restore failed");

    std::vector<float> output;
    output.reserve(input.size() * static_cast<std::size_t>(channels));
    for (std::size_t at = 0; at < input.size(); at += static_cast<std::size_t>(block)) {
        // The last block takes what is left: 1000 frames in blocks of 256 give three full blocks
        // and one of 232.
        const std::size_t frames = std::min(input.size() - at, static_cast<std::size_t>(block));
        for (std::size_t i = 0; i < frames; ++i) {
            in[0][i] = input[at + i];
            // Mirrors the whole file, not the block: of 1000 samples, frame 0 gets sample 999 and
            // frame 999 gets sample 0. The two sides thus carry different signals unless the input
            // is symmetric.
            if (channels == 2)
                in[1][i] = input[input.size() - 1 - (at + i)];
        }
        // The plug-in overwrites the size with what it wrote, so the room of 8192 - 8 = 8184 bytes
        // is restored before each block. The notifications themselves are not read.
        reinterpret_cast<LV2_Atom_Sequence*>(notify.data())->atom.size =
            static_cast<uint32_t>(notify.size() - sizeof(LV2_Atom));
        descriptor->run(plugin, static_cast<uint32_t>(frames));
        for (std::size_t i = 0; i < frames; ++i)
            for (int c = 0; c < channels; ++c)
                output.push_back(out[c][i]);
    }
    // The port holds what the last block reported, so the status is that of the end of the run.
    const float status = meters[static_cast<int>(ryk::processor::Meter::status)];
    descriptor->deactivate(plugin);
    descriptor->cleanup(plugin);
    // Only after cleanup(), because the descriptor and its functions live in the library.
    dlclose(library);

    std::ofstream file(argv[5], std::ios::binary);
    file.write(reinterpret_cast<const char*>(output.data()),
               static_cast<std::streamsize>(output.size() * sizeof(float)));
    // Flushing forces buffered data out, so a failed write shows here; a file that could not be
    // opened is caught as well.
    if (!file.flush())
        return fail(std::string("cannot write ") + argv[5]);
    // Tested after the file is written, so a run that ends in another status leaves its output
    // behind but still exits with 1.
    if (status != 2.0f) // "Loaded"
        return fail("the model is not playing: status " + std::to_string(status));
    return 0;
}

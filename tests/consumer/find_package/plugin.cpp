// A plug-in's shape: one C entry point over the library linked in statically.
#include <exception>

#include <ryk/ryk.h>

// Loads the model, processes one block of an impulse and stores its first output sample; 0 on
// success, 1 when loading or processing threw.
extern "C" __attribute__((visibility("default"))) int ryk_plugin_run(const char* model_path, double* first_output)
{
    try {
        const auto model = ryk::load_model(model_path);
        constexpr int frames = 32;
        model->reset(48000.0, frames);
        double input[frames] = {1.0};
        double output[frames] = {};
        const double* inputs[] = {input};
        double* outputs[] = {output};
        model->process(inputs, outputs, frames);
        *first_output = output[0];
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}

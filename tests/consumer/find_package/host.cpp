// Opens the plug-in at run time, as a host would, and runs its entry point.
#include <cmath>
#include <cstdio>

#include <dlfcn.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PLUGIN MODEL\n", argv[0]);
        return 2;
    }
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!plugin) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    using Run = int (*)(const char*, double*);
    const auto run = reinterpret_cast<Run>(dlsym(plugin, "ryk_plugin_run"));
    double first = NAN;
    if (!run || run(argv[2], &first) != 0 || !std::isfinite(first)) {
        std::fprintf(stderr, "the plug-in failed\n");
        return 1;
    }
    std::printf("first output %g\n", first);
    return dlclose(plugin);
}

#include <string>
#include <vector>

#include "file_output/interrupt_cleanup.h"
#include "renderer/render_slim.h"

int main(int argc, char** argv)
{
    // Here and not in run_*: the fuzz targets and tests call those in their own processes.
    ryk::file_output::install_signal_handlers();
    return ryk::run_render_slim(std::vector<std::string>(argv, argv + argc));
}

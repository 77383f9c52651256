/*
 * Hands argv, program name included, to run_render_slim and returns its status.
 */
#include <string>
#include <vector>

#include "renderer/render_slim.h"

int main(int argc, char** argv)
{
    return ryk::run_render_slim(std::vector<std::string>(argv, argv + argc));
}

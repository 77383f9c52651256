/*
 * Hands the whole command line, program name included, to run_render.
 */
#include <string>
#include <vector>

#include "renderer/render.h"

int main(int argc, char** argv)
{
    return ryk::run_render(std::vector<std::string>(argv, argv + argc));
}

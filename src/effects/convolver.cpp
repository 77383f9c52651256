// The convolver. (Stub: passes the input through.)
#include <ryk/effects.h>

#include <algorithm>

namespace ryk {

struct Convolver::State {
    int ir_frames;
};

Convolver::Convolver(const float*, int ir_frames, int) : state_(new State{ir_frames}) {}
Convolver::~Convolver() = default;
Convolver::Convolver(Convolver&&) noexcept = default;
Convolver& Convolver::operator=(Convolver&&) noexcept = default;

void Convolver::reset() {}

void Convolver::process(const float* input, float* output, int frames)
{
    if (input != output)
        std::copy(input, input + frames, output);
}

int Convolver::ir_frames() const
{
    return state_->ir_frames;
}

} // namespace ryk

// A value that moves linearly to its target over a fixed number of samples and then equals the
// target exactly, so that a settled gain of 1 leaves samples bit for bit as they were.
#pragma once

namespace ryk::processor {

template <typename T> class Ramp {
  public:
    explicit Ramp(T initial = T(0)) : current(initial), goal(initial) {}

    // Heads for `target` over `samples` (at least 1) samples from wherever the value is now.
    void set_target(T target, int samples)
    {
        if (target == goal)
            return;
        goal = target;
        left = samples;
        step = (goal - current) / static_cast<T>(samples);
    }
    void jump_to(T value)
    {
        current = goal = value;
        left = 0;
    }
    // The value for the next sample.
    T next()
    {
        if (left > 0)
            current = --left == 0 ? goal : current + step;
        return current;
    }
    T value() const { return current; }
    T target() const { return goal; }
    bool settled() const { return left == 0; }

  private:
    T current;
    T goal;
    T step = T(0);
    int left = 0;
};

} // namespace ryk::processor

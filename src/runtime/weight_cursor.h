// The read position in a model's flat list of trained weights.
// Components read their values front to back in their documented order; a read past the end
// throws the shortage message that the owning model chose, so nothing outside the list is ever read.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace ryk {

class WeightCursor {
  public:
    WeightCursor(const std::vector<float>& weights, std::string shortage_message)
        : values(weights.data()), count(weights.size()), shortage(std::move(shortage_message))
    {
    }

    float next()
    {
        require(1);
        return values[position++];
    }

    // The next n values in order; the pointer stays valid as long as the weight list does.
    const float* take(std::size_t n)
    {
        require(n);
        const float* first = values + position;
        position += n;
        return first;
    }

    // Throws the shortage message unless n more values are left.
    void require(std::size_t n) const
    {
        if (n > count - position)
            throw std::runtime_error(shortage);
    }

    std::size_t consumed() const { return position; }
    std::size_t remaining() const { return count - position; }
    std::size_t size() const { return count; }
    bool at_end() const { return position == count; }

  private:
    const float* values;
    std::size_t count;
    std::size_t position = 0;
    std::string shortage;
};

} // namespace ryk

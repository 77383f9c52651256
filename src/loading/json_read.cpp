/*
 * Range-checks a JSON number in its stored form before narrowing it to int; the keyed read adds a
 * fallback.
 */
#include "loading/json_read.h"

#include <climits>
#include <cmath>
#include <stdexcept>

namespace ryk {

int read_int(const nlohmann::json& value, const std::string& what)
{
    bool in_range = true;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        const auto v = value.get<long long>();
        in_range = v >= INT_MIN && v <= INT_MAX;
    } else if (value.is_number_unsigned()) {
        in_range = value.get<unsigned long long>() <= static_cast<unsigned long long>(INT_MAX);
    } else if (value.is_number_float()) {
        // Truncating before the range test accepts 2147483647.9 as 2147483647 but refuses
        // 2147483648.0.
        const double v = std::trunc(value.get<double>());
        in_range = std::isfinite(v) && v >= INT_MIN && v <= INT_MAX;
    }
    if (!in_range)
        throw std::runtime_error(what + " (" + value.dump() + ") is outside the 32-bit integer range");
    return value.get<int>(); // the library's type error for a non-number
}

int read_int_or(const nlohmann::json& config, const char* key, int fallback)
{
    auto it = config.find(key);
    // A config that is not an object also finds nothing and yields the fallback; a null value
    // counts as present and throws.
    if (it == config.end())
        return fallback;
    return read_int(*it, key);
}

} // namespace ryk

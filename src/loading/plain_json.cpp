// Recursive descent over the plain form, building the document as the library's own parser does:
// integers without a fraction or exponent as unsigned (or, with a minus, signed) 64-bit values when
// they fit, every other number as the double nearest to it (std::from_chars rounds correctly, as
// strtod does), and the last of repeated keys winning.
#include "loading/plain_json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace ryk {
namespace {

// Deeper documents go to the library's parser, which keeps no recursion on the stack.
constexpr int deepest = 256;

class PlainReader {
  public:
    explicit PlainReader(std::string_view text) : at(text.data()), end(text.data() + text.size()) {}

    bool value(nlohmann::json& out, int depth)
    {
        skip_space();
        if (at == end)
            return false;
        switch (*at) {
        case '{':
            return depth < deepest && object(out, depth + 1);
        case '[':
            return depth < deepest && array(out, depth + 1);
        case '"': {
            std::string s;
            if (!string(s))
                return false;
            out = std::move(s);
            return true;
        }
        case 't':
            return literal("true", out, true);
        case 'f':
            return literal("false", out, false);
        case 'n':
            return literal("null", out, nullptr);
        default:
            return number(out);
        }
    }

    void skip_space()
    {
        while (at != end && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t'))
            ++at;
    }

  private:
    bool object(nlohmann::json& out, int depth)
    {
        ++at; // '{'
        out = nlohmann::json::object();
        skip_space();
        if (at != end && *at == '}') {
            ++at;
            return true;
        }
        while (true) {
            skip_space();
            std::string key;
            if (at == end || *at != '"' || !string(key))
                return false;
            skip_space();
            if (at == end || *at != ':')
                return false;
            ++at;
            nlohmann::json element;
            if (!value(element, depth))
                return false;
            out[key] = std::move(element);
            const Next next = after_element('}');
            if (next != Next::ELEMENT)
                return next == Next::CLOSED;
        }
    }

    bool array(nlohmann::json& out, int depth)
    {
        ++at; // '['
        out = nlohmann::json::array();
        auto& elements = out.get_ref<nlohmann::json::array_t&>();
        skip_space();
        if (at != end && *at == ']') {
            ++at;
            return true;
        }
        while (true) {
            elements.emplace_back();
            if (!value(elements.back(), depth))
                return false;
            const Next next = after_element(']');
            if (next != Next::ELEMENT)
                return next == Next::CLOSED;
        }
    }

    // After an element of a container: its end `close`, or a comma and another element, consumed.
    enum class Next { CLOSED, ELEMENT, BROKEN };
    Next after_element(char close)
    {
        skip_space();
        if (at == end || (*at != close && *at != ','))
            return Next::BROKEN;
        return *at++ == close ? Next::CLOSED : Next::ELEMENT;
    }

    // Printable ASCII without escapes only.
    bool string(std::string& out)
    {
        const char* start = ++at; // '"'
        while (at != end && *at != '"') {
            const auto c = static_cast<unsigned char>(*at);
            if (c < 0x20 || c > 0x7e || c == '\\')
                return false;
            ++at;
        }
        if (at == end)
            return false;
        out.assign(start, at);
        ++at;
        return true;
    }

    template <typename T> bool literal(std::string_view word, nlohmann::json& out, T v)
    {
        if (static_cast<std::size_t>(end - at) < word.size() || std::string_view(at, word.size()) != word)
            return false;
        at += word.size();
        out = v;
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // JSON's grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(nlohmann::json& out)
    {
        const char* start = at;
        const bool negative = at != end && *at == '-';
        if (negative)
            ++at;
        if (at == end || !digit(*at))
            return false;
        if (*at == '0')
            ++at;
        else
            while (at != end && digit(*at))
                ++at;
        bool integer = true;
        if (at != end && *at == '.') {
            integer = false;
            ++at;
            if (at == end || !digit(*at))
                return false;
            while (at != end && digit(*at))
                ++at;
        }
        if (at != end && (*at == 'e' || *at == 'E')) {
            integer = false;
            ++at;
            if (at != end && (*at == '+' || *at == '-'))
                ++at;
            if (at == end || !digit(*at))
                return false;
            while (at != end && digit(*at))
                ++at;
        }
        if (integer) {
            if (negative) {
                std::int64_t v = 0;
                const auto [ptr, ec] = std::from_chars(start, at, v);
                if (ec == std::errc() && ptr == at) {
                    out = v;
                    return true;
                }
            } else {
                std::uint64_t v = 0;
                const auto [ptr, ec] = std::from_chars(start, at, v);
                if (ec == std::errc() && ptr == at) {
                    out = v;
                    return true;
                }
            }
            // Beyond 64 bits: a double, as the library's parser gives.
        }
#if defined(__cpp_lib_to_chars)
        double v = 0.0;
        const auto [ptr, ec] = std::from_chars(start, at, v);
        if (ec != std::errc() || ptr != at)
            return false; // out of range (the library refuses an overflow) or not read whole
        out = v;
        return true;
#else
        return false; // unreachable: parse_plain_json declines first
#endif
    }

    const char* at;
    const char* end;
};

} // namespace

std::optional<nlohmann::json> parse_plain_json(std::string_view text)
{
#if !defined(__cpp_lib_to_chars)
    // A standard library without a correctly rounded from_chars for doubles (Emscripten's): the
    // library's parser reads every document.
    (void)text;
    return std::nullopt;
#endif
    const std::size_t lead = text.find_first_not_of(" \n\r\t");
    if (lead == std::string_view::npos || (text[lead] != '{' && text[lead] != '['))
        return std::nullopt;
    PlainReader reader(text);
    nlohmann::json document;
    if (!reader.value(document, 0))
        return std::nullopt;
    return document;
}

} // namespace ryk

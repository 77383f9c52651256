// The plain-JSON reader against the JSON library's parser: the same document, value types and float
// bits included, wherever the reader gives one, and nothing wherever the library refuses the text.
#include "loading/plain_json.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ryk {
namespace {

// Equal values of equal types (the library's == calls 1 and 1.0 equal), floats bit for bit.
bool same(const nlohmann::json& a, const nlohmann::json& b)
{
    if (a.type() != b.type() || a.size() != b.size())
        return false;
    if (a.is_object()) {
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same(*x, *y))
                return false;
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_number_float()) {
        const double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

// The library's document of the first value, as a model text is read; nothing where it throws.
std::optional<nlohmann::json> library_document(const std::string& text)
{
    try {
        std::istringstream stream(text);
        nlohmann::json document;
        stream >> document;
        return document;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// Whether the reader agrees with the library on `text`; `plain` says it must give a document.
void expect_agreement(const std::string& text, bool plain)
{
    const std::optional<nlohmann::json> expected = library_document(text);
    const std::optional<nlohmann::json> got = parse_plain_json(text);
    if (plain) {
        ASSERT_TRUE(got.has_value());
    }
    if (!expected) {
        EXPECT_FALSE(got.has_value());
    } else if (got) {
        EXPECT_TRUE(same(*got, *expected)) << got->dump() << " against " << expected->dump();
    }
}

TEST(PlainJson, GivesTheLibrarysDocumentOrNothing)
{
    const struct {
        const char* text;
        bool plain;
    } cases[] = {
        // Every kind of number: unsigned, signed (-0 is the integer 0), floats, 64-bit edges and beyond
        // (a double), tiny and long forms.
        {R"({"w": [0, 7, -2, -0, -0.0, 3.5, 1e5, 1E-5, 2.5e+3, 0.1, -0.30000001192092896, 1e-310, 5e-324,
                  18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,
                  123456789012345678901234567890, 1.7976931348623157e308]})",
         false},
        {R"({"w": [0, 7, -2, -0, -0.0, 3.5, 1e5, 1E-5, 2.5e+3, 0.1, 18446744073709551616, -9223372036854775809]})",
         true},
        {" \n\t{ \"x\" : true , \"y\":false,\"z\":null, \"s\": \"a b/c\", \"e\": {}, \"l\": [[], [[]]] } trailing",
         true},
        {R"({"a": 1, "a": [2]})", true}, // the last of repeated keys
        {"[1, 2] ]", true},
        // Left to the library: escapes, bytes beyond ASCII, a byte-order mark, values other than a
        // container, a double's overflow.
        {R"({"a": "tab\tescaped"})", false},
        {"{\"a\": \"\xc3\xa9\"}", false},
        {"\xef\xbb\xbf{\"a\": 1}", false},
        {"5", false},
        {"\"s\"", false},
        {R"({"a": 1e400})", false},
        {R"({"a": -1e400})", false},
        // Refused by both.
        {R"({"a": 01})", false},
        {R"({"a": 1,})", false},
        {"[1 2]", false},
        {R"({"a" 1})", false},
        {R"({"a": .5})", false},
        {R"({"a": 1.})", false},
        {R"({"a": 1e})", false},
        {R"({"a": -})", false},
        {R"({"a": +1})", false},
        {R"({"a": tru})", false},
        {R"({"a": NaN})", false},
        {R"({"a": -Infinity})", false},
        {"{\"a\": \"raw\ttab\"}", false},
        {R"({"a": "open)", false},
        {"[1, 2", false},
        {R"({1: 2})", false},
        {"", false},
        {"   ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expect_agreement(c.text, c.plain);
    }
}

TEST(PlainJson, ReadsTheSeedsAndTheExampleAsTheLibraryDoes)
{
    const std::filesystem::path source(RYK_SOURCE_DIR);
    int plain = 0;
    for (const auto& entry : std::filesystem::directory_iterator(source / "fuzz/corpus/model_json")) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        expect_agreement(text, false);
        plain += parse_plain_json(text).has_value();
    }
    std::ifstream example(source / "examples/example.ryk", std::ios::binary);
    expect_agreement({std::istreambuf_iterator<char>(example), std::istreambuf_iterator<char>()}, true);
    EXPECT_GT(plain, 0);
}

} // namespace
} // namespace ryk

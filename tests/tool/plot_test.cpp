// `ryk plot` writes a well-formed SVG with its axes labelled, whose curve and bars are right for a
// model of known response (a unity gain: the curve is the identity, every harmonic but the first is
// absent and the first is at the input level), whatever bytes the model's name holds, and leaves
// nothing behind when it fails.
#include <dirent.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "report_fixtures.h"
#include "test_support.h"
#include "xml_reader.h"

namespace ryk::test {
namespace {

std::string read_text(const std::string& path)
{
    const std::vector<unsigned char> bytes = read_binary_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> texts(const XmlElement& svg, const std::string& element)
{
    std::vector<std::string> found;
    for (const XmlElement* e : find_all(svg, element))
        found.push_back(e->text);
    return found;
}

bool has(const std::vector<std::string>& all, const std::string& wanted)
{
    for (const std::string& t : all)
        if (t == wanted)
            return true;
    return false;
}

std::vector<std::string> files_in(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    for (dirent* e = dir ? readdir(dir) : nullptr; e != nullptr; e = readdir(dir))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (dir)
        closedir(dir);
    return names;
}

XmlElement plot(const std::string& model, const std::string& name)
{
    const std::string svg = temp_path(name);
    const ProgramResult r = run_ryk({"plot", model, "-o", svg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    return parse_xml(read_text(svg));
}

TEST(Plot, WritesWellFormedSvgWithLabelledAxes)
{
    const XmlElement svg = plot(example_model(), "example.svg");
    EXPECT_EQ(svg.name, "svg");
    EXPECT_EQ(svg.attributes.at("xmlns"), "http://www.w3.org/2000/svg");
    const std::vector<std::string> labels = texts(svg, "text");
    for (const char* wanted :
         {"Static transfer curve", "Input (DC level, full scale)", "Output (full scale)", "Harmonics of a 1 kHz sine",
          "Harmonic of 1 kHz (frequency in kHz)", "Output level (dBFS)", "-1", "1", "10"})
        EXPECT_TRUE(has(labels, wanted)) << wanted;
    for (const char* level : {"-40", "-20", "-10", "0"}) {
        bool found = false;
        for (const std::string& t : labels)
            found = found || t.rfind(std::string(level) + " dBFS in: THD ", 0) == 0;
        EXPECT_TRUE(found) << level;
    }
    EXPECT_EQ(find_all(svg, "polyline").size(), 1u);
    EXPECT_EQ(find_all(svg, "title").size(), 40u); // ten harmonics at four levels
}

TEST(Plot, UnityGainDrawsTheIdentityAndOnlyTheFundamental)
{
    // Its name, in the title, holds markup and bytes that are not UTF-8: the document stays well-formed.
    const std::string model = model_file("unity <&>\"\xff\xc3", gain_model(1.0f));
    const XmlElement svg = plot(model, "unity.svg");
    std::string shown = model;
    shown.replace(shown.find("\xff\xc3"), 2, "??");
    EXPECT_EQ(texts(svg, "text").at(0), shown + ": Linear at 48000 Hz, raw output");
    // Every point of the curve lies on the dashed identity line.
    const XmlElement* identity = nullptr;
    for (const XmlElement* line : find_all(svg, "line"))
        if (line->attributes.count("stroke-dasharray"))
            identity = line;
    ASSERT_NE(identity, nullptr);
    const auto at = [&](const char* key) { return std::atof(identity->attributes.at(key).c_str()); };
    const double x1 = at("x1"), y1 = at("y1"), x2 = at("x2"), y2 = at("y2");
    std::istringstream points(find_all(svg, "polyline").at(0)->attributes.at("points"));
    int count = 0;
    for (double x, y; points >> x && points.ignore(1) && points >> y; ++count)
        EXPECT_NEAR(y, y1 + (y2 - y1) * (x - x1) / (x2 - x1), 0.02) << x;
    EXPECT_EQ(count, 129);
    // The bars' titles: "H kHz at L dBFS in: V dBFS".
    for (const XmlElement* title : find_all(svg, "title")) {
        SCOPED_TRACE(title->text);
        double harmonic = 0, in = 0, out = 0;
        ASSERT_EQ(std::sscanf(title->text.c_str(), "%lf kHz at %lf dBFS in: %lf dBFS", &harmonic, &in, &out), 3);
        if (harmonic == 1)
            EXPECT_NEAR(out, in, 0.01);
        else
            EXPECT_LT(out, in - 100);
    }
}

TEST(Plot, FailureLeavesNoFileAndAnExistingOneUntouched)
{
    const std::string folder = temp_path("plot_failures");
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    const std::string svg = folder + "/kept.svg";
    write_text_file(svg, "earlier picture");
    // Two full-scale taps overflow float at a DC input of 1.
    const std::string overflowing =
        model_file("overflowing", model_document("Linear", {{"receptive_field", 2}, {"bias", false}}, {3e38f, 3e38f}));
    // A receptive field of a second and a sample: the transfer curve alone would take more than 129 s.
    const std::string long_field =
        model_file("long_field",
                   model_document("Linear", {{"receptive_field", 48001}, {"bias", false}}, std::vector<float>(48001)));
    // Faster models: the field's bound stops growing with the rate, and a rate past any audio file's
    // (a one-tap model declaring 1 GHz took minutes and 10 GB) is refused.
    const std::string fast_long_field =
        model_file("fast_long_field", model_document("Linear", {{"receptive_field", 96001}, {"bias", false}},
                                                     std::vector<float>(96001), 192000.0));
    const std::string gigahertz =
        model_file("gigahertz", model_document("Linear", {{"receptive_field", 1}, {"bias", false}}, {1.0f}, 1e9));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"plot", long_field, "-o", svg},
         "ryk plot: " + long_field +
             ": a receptive field of 48001 samples is longer than a plot can show (at most 48000, a second at 48000 "
             "Hz)\n"},
        {{"plot", fast_long_field, "-o", svg},
         "ryk plot: " + fast_long_field +
             ": a receptive field of 96001 samples is longer than a plot can show (at most 96000 samples, a second "
             "at 96 kHz)\n"},
        {{"plot", gigahertz, "-o", svg},
         "ryk plot: " + gigahertz + ": a 1e+09 Hz model is faster than a plot can show (at most 768000 Hz)\n"},
        {{"plot", overflowing, "-o", svg}, "ryk plot: " + overflowing + ": the model's output is not finite\n"},
        {{"plot", example_model(), "-o", folder + "/missing/new.svg"},
         "ryk plot: Error: Failed to open output file " + folder + "/missing/new.svg\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const ProgramResult r = run_ryk(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(files_in(folder), std::vector<std::string>{"kept.svg"});
        EXPECT_EQ(read_text(svg), "earlier picture");
    }
}

// "-o -" is standard output, not a file named "-"; --size picks the form drawn: the container's
// smallest is a gain of 0.5, drawn as that gain on its own is.
TEST(Plot, WritesToStandardOutputAtTheSizeAsked)
{
    const std::string folder = temp_path("plot_stdout");
    ASSERT_EQ(system(("mkdir -p '" + folder + "'").c_str()), 0);
    const ProgramResult r = run_program(
        {RYK_TOOL_PROGRAM, {"plot", model_file("container", container_model()), "-o", "-", "--size", "0"}, folder, {}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(files_in(folder).empty());
    const XmlElement svg = parse_xml(r.out);
    const XmlElement half = plot(model_file("half", gain_model(0.5f)), "half.svg");
    EXPECT_EQ(find_all(svg, "polyline").at(0)->attributes.at("points"),
              find_all(half, "polyline").at(0)->attributes.at("points"));
    EXPECT_EQ(texts(svg, "title"), texts(half, "title"));
}

} // namespace
} // namespace ryk::test

/*
 * Builds an SVG document as one string and, on top of that, a chart with axes and ticks. The
 * drawing calls append elements to the body of an Svg; document() wraps that body in the XML
 * header, the root element and a white background. A Chart holds a reference to such an Svg and
 * turns data values into pixels, both for its own frame and for callers, while nice_ticks() picks
 * tick values. Later elements cover earlier ones, so the order of calls is the stacking order.
 */
#include "tool/svg.h"

#include <cmath>
#include <cstdio>

namespace ryk::tool {
namespace {

std::string num(double v)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", v);
    return text;
}

// The length of the well-formed UTF-8 sequence at text[i], or 0 when it is not one.
std::size_t utf8_sequence(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80)
        return 1;
    // The bytes 0xC0 and 0xC1 could only begin overlong two-byte forms, and 0xF5 upwards would
    // pass U+10FFFF, so they get 0 just as stray continuation bytes do.
    const std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                               : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                              : 0;
    if (length == 0 || i + length > text.size())
        return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
    // Overlong forms, surrogates and code points past U+10FFFF.
    const unsigned char second = byte(i + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second > 0x8F))
        return 0;
    return length;
}

} // namespace

// A file name may hold any bytes; the document holds well-formed UTF-8 XML text only.
std::string xml_escape(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t length = utf8_sequence(text, i);
        if (length > 1) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // One byte is consumed here whether it is ASCII or broken, so a bad sequence costs only
        // its first byte: 0xC3 followed by "(" becomes "?(".
        ++i;
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            // Control characters are not allowed in XML 1.0 text, even escaped; nor are broken sequences.
            out += length == 0 || (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return out;
}

Svg::Svg(double w, double h) : width(w), height(h) {}

// Stroke and dash go into the attributes as they are, without xml_escape(), so callers must pass
// plain SVG values. An empty dash leaves its attribute out, giving a solid line.
void Svg::line(double x1, double y1, double x2, double y2, const std::string& stroke, double w, const std::string& dash)
{
    body += "<line x1=\"" + num(x1) + "\" y1=\"" + num(y1) + "\" x2=\"" + num(x2) + "\" y2=\"" + num(y2) +
            "\" stroke=\"" + stroke + "\" stroke-width=\"" + num(w) + "\"" +
            (dash.empty() ? "" : " stroke-dasharray=\"" + dash + "\"") + "/>\n";
}

void Svg::polyline(const std::vector<std::pair<double, double>>& points, const std::string& stroke, double w)
{
    std::string coordinates;
    for (const auto& [x, y] : points)
        coordinates += (coordinates.empty() ? "" : " ") + num(x) + "," + num(y);
    body += "<polyline points=\"" + coordinates + "\" fill=\"none\" stroke=\"" + stroke + "\" stroke-width=\"" +
            num(w) + "\" stroke-linejoin=\"round\"/>\n";
}

void Svg::rect(double x, double y, double w, double h, const std::string& fill, const std::string& tooltip)
{
    body += "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
            "\" fill=\"" + fill + "\"" +
            (tooltip.empty() ? "/>\n" : "><title>" + xml_escape(tooltip) + "</title></rect>\n");
}

void Svg::text(double x, double y, const std::string& content, double size, const std::string& anchor, double rotate,
               const std::string& weight)
{
    body += "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" font-size=\"" + num(size) + "\" text-anchor=\"" + anchor +
            "\"" + (weight == "normal" ? "" : " font-weight=\"" + weight + "\"") +
            (rotate == 0.0 ? "" : " transform=\"rotate(" + num(rotate) + " " + num(x) + " " + num(y) + ")\"") + ">" +
            xml_escape(content) + "</text>\n";
}

std::string Svg::document() const
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
           num(width) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " + num(width) + " " + num(height) +
           "\" font-family=\"sans-serif\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n" + body +
           "</svg>\n";
}

// max must be greater than min, as the logarithm is taken of their difference. For 3 to 50 the raw
// step is 9.4, the power 1 and the fraction 9.4, so the step becomes 10 and the ticks 10, 20, 30,
// 40 and 50.
std::vector<double> nice_ticks(double min, double max)
{
    const double raw = (max - min) / 5;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    const double fraction = raw / power;
    const double step = (fraction < 1.5 ? 1 : fraction < 3.5 ? 2 : fraction < 7.5 ? 5 : 10) * power;
    std::vector<double> ticks;
    // The slack of a billionth of a step keeps the end ticks when division or repeated addition
    // lands slightly off; the same slack turns a tick that is zero but for rounding into exactly
    // 0.
    for (double t = std::ceil(min / step - 1e-9) * step; t <= max + step * 1e-9; t += step)
        ticks.push_back(std::abs(t) < step * 1e-9 ? 0.0 : t);
    return ticks;
}

Chart::Chart(Svg& s, double l, double t, double width, double height, Axis x_axis, Axis y_axis)
    : svg(s), left(l), top(t), w(width), h(height), x(std::move(x_axis)), y(std::move(y_axis))
{
}

double Chart::px(double v) const
{
    return left + (v - x.min) / (x.max - x.min) * w;
}

// Picture rows grow downwards, so the value is subtracted from the bottom edge: y.min lands on top
// + h and y.max on top. The two must differ, as in px().
double Chart::py(double v) const
{
    return top + h - (v - y.min) / (y.max - y.min) * h;
}

// The grid goes first so that the frame lies over its ends. Tick and axis labels stand outside the
// region at fixed pixel offsets, so the caller must leave margins around it, more than 48 on the
// left.
void Chart::draw_frame(const std::string& title)
{
    constexpr double tick_size = 11;
    for (double t : x.ticks) {
        svg.line(px(t), top, px(t), top + h, "#e4e4e4");
        svg.text(px(t), top + h + 16, x.tick_label(t), tick_size, "middle");
    }
    for (double t : y.ticks) {
        svg.line(left, py(t), left + w, py(t), "#e4e4e4");
        svg.text(left - 6, py(t) + 4, y.tick_label(t), tick_size, "end");
    }
    svg.line(left, top, left + w, top, "#444");
    svg.line(left, top + h, left + w, top + h, "#444");
    svg.line(left, top, left, top + h, "#444");
    svg.line(left + w, top, left + w, top + h, "#444");
    svg.text(left + w / 2, top + h + 38, x.label, 13, "middle");
    svg.text(left - 48, top + h / 2, y.label, 13, "middle", -90.0);
    svg.text(left + w / 2, top - 10, title, 14, "middle", 0.0, "bold");
}

} // namespace ryk::tool

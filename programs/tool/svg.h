// A small SVG writer for the tool's plots: shapes and text appended in drawing order, and a chart
// that maps a data rectangle onto a region of the picture and draws its grid, ticks and labels.
// Coordinates are in pixels from the top left; text is escaped, so any file name may appear.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ryk::tool {

std::string xml_escape(const std::string& text);

class Svg {
  public:
    Svg(double width, double height);

    void line(double x1, double y1, double x2, double y2, const std::string& stroke, double width = 1.0,
              const std::string& dash = "");
    void polyline(const std::vector<std::pair<double, double>>& points, const std::string& stroke, double width);
    // `tooltip`, when given, is the rectangle's title: what a viewer shows when pointing at it.
    void rect(double x, double y, double w, double h, const std::string& fill, const std::string& tooltip = "");
    // anchor: "start", "middle" or "end"; rotate in degrees about (x, y).
    void text(double x, double y, const std::string& content, double size, const std::string& anchor = "start",
              double rotate = 0.0, const std::string& weight = "normal");

    // The whole document, XML declaration first.
    std::string document() const;

  private:
    double width, height;
    std::string body;
};

struct Axis {
    double min, max;
    std::vector<double> ticks;
    std::string label;
    std::function<std::string(double)> tick_label;
};

// About five round steps (1, 2 or 5 times a power of ten) from min to max, both included when round.
std::vector<double> nice_ticks(double min, double max);

// A plot region: the data of `x` and `y` drawn into the rectangle at (left, top) of w by h pixels.
class Chart {
  public:
    Chart(Svg& svg, double left, double top, double w, double h, Axis x, Axis y);

    double px(double x) const;
    double py(double y) const;
    // The grid at the ticks, the frame, tick labels, axis labels and the title above.
    void draw_frame(const std::string& title);

  private:
    Svg& svg;
    double left, top, w, h;
    Axis x, y;
};

} // namespace ryk::tool

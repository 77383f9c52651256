// The plug-in's face: one NanoVG widget, drawn on an 800 x 400 layout scaled to its size, that every
// window of ours shows (the DPF formats' UI and the LV2 UI). It speaks to the processor only through
// its host (FaceHost): parameters in and out (knobs; meters, status, latency and cost) and the two
// file paths. What it shows of a chosen file it learns by describing the file itself.
#pragma once

#include "NanoVG.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <ryk/describe.h>
#include <ryk/load.h>

#include "impulse_response.h"
#include "parameters.h"
#include "units.h"

namespace ryk::ui {

using namespace DGL_NAMESPACE;

using ryk::processor::Parameter;
using ryk::processor::parameter_count;

namespace layout {

// The layout at scale 1; the window scales it whole. The test drags the output knob at its centre
// (knob_x(5), knob_y) = (620, 215).
constexpr uint width = 800;
// The scale comes from the width alone, so the whole layout fits only while the window keeps this
// 2:1 shape.
constexpr uint height = 400;
constexpr float header_height = 84;
constexpr float status_light_x = 770;
constexpr float knob_radius = 34;
constexpr float knob_y = 215;
// For a parameter whose range is 40 units wide, 50 layout pixels of drag move it by 10 units, or
// by 1 with Shift or Control held.
constexpr double drag_pixels = 200.0; // a drag this long sweeps the whole range
constexpr float meter_floor = -60.0f; // the meters' scale, dBFS

struct Box {
    float x, y, w, h;
    // The left and top edges belong to the box, the right and bottom edges do not, so boxes that
    // touch would never both claim a point.
    bool contains(double px, double py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};
constexpr Box model_button{20, 96, 100, 30};
constexpr Box cabinet_button{380, 96, 100, 30};
constexpr Box cabinet_switch{730, 100, 50, 22};
constexpr Box input_meter{20, 330, 360, 14};
constexpr Box output_meter{420, 330, 360, 14};

struct KnobPlace {
    Parameter parameter;
    const char* label;
};
// The position in this table sets the place on the screen, and the label need not match the
// parameter's name. Size stands last, so hiding it leaves no gap in the row.
constexpr KnobPlace knobs[] = {
    {Parameter::input_gain, "Input"}, {Parameter::gate_threshold, "Gate"}, {Parameter::bass, "Bass"},
    {Parameter::mid, "Middle"},       {Parameter::treble, "Treble"},       {Parameter::output_gain, "Output"},
    {Parameter::size, "Size"},
};
constexpr int knob_count = static_cast<int>(std::size(knobs));
// Centres are 110 apart, starting at 70: knob 6 sits at x = 730, and its rim at 764 still fits the
// 800 wide layout.
constexpr float knob_x(int k)
{
    return 70.0f + 110.0f * static_cast<float>(k);
}
// Compares squared distances, which spares a square root. The target is 6 wider than the drawn
// knob, a radius of 40: a point 28 right of and 28 below the centre gives 1568 against 1600 and
// hits. Neighbouring targets cannot overlap, since 80 is less than the 110 between centres.
inline bool knob_hit(int k, double x, double y)
{
    const double dx = x - knob_x(k), dy = y - knob_y;
    return dx * dx + dy * dy <= (knob_radius + 6.0) * (knob_radius + 6.0);
}

// The output parameters after the inputs, as the glue declares them.
enum class Output : uint32_t { input_level, output_level, status, latency, cost };
// Must equal the number of entries in Output: it sizes the face's outputs array and bounds the
// index in parameter_changed.
constexpr uint32_t output_count = 5;

// Light text on dark grey: body text above 10:1, dim text above 6:1.
const Color background(28, 30, 34);
const Color panel(40, 43, 50);
const Color control(62, 66, 76);
const Color track(50, 53, 60);
const Color text(236, 238, 242);
const Color dim_text(170, 176, 188);
const Color accent(240, 160, 48);
const Color meter_fill(88, 200, 120);
const Color warning(240, 84, 72);
// Indexed by the status value, in step with the processor's status_labels. Drawing clamps the
// index to 0..3, so a fifth status needs that clamp widened too.
const Color status_colours[] = {Color(120, 124, 134), Color(240, 200, 60), Color(80, 210, 110), Color(240, 84, 72)};

} // namespace layout

// The enumerator's value serves both as the index the host sees and as the position in the
// parameters table and in Face's values.
constexpr uint32_t index_of(Parameter p)
{
    return static_cast<uint32_t>(p);
}

// Drops the folders and only the last extension: "/amps/lead.v2.nam" gives "lead.v2".
inline std::string stem_of(const std::string& path)
{
    return std::filesystem::path(path).stem().string();
}

// What the window knows of the chosen model: read from the file, never from the audio thread.
struct ModelFacts {
    std::string name = "No model";
    std::string detail;
    std::string error; // the loader's message for a file that failed
    // True when the description lists at least one form; it decides whether the Size knob is drawn
    // and can be used.
    bool has_sizes = false;
};

// Loads the whole model on the calling thread, turns its description into text for the header,
// then opens the file a second time for a display name. A std::exception from loading or
// describing ends up in error instead of reaching the caller, with the file's stem left as the
// name.
inline ModelFacts describe_model(const std::string& path)
{
    ModelFacts facts;
    facts.name = stem_of(path);
    try {
        // The loader's own message for a file it refuses, as the plug-in logs it.
        const nlohmann::json description =
            nlohmann::json::parse(ryk::describe(*ryk::load_model(path, [](const std::string&) {})).text());
        // at() throws when a key is missing, and get() when the type is wrong; both land in the
        // catch below, so an incomplete description counts as a failure.
        facts.detail = description.at("architecture").get<std::string>();
        const nlohmann::json& rate = description.at("sample_rate");
        facts.detail +=
            rate.is_number() ? "  " + std::to_string(std::lround(rate.get<double>())) + " Hz" : "  any rate";
        // An empty list means the model offers no choice of size.
        facts.has_sizes = !description.at("forms").empty();
    } catch (const std::exception& e) {
        facts.error = e.what();
        return facts;
    }
    // A name in the file's metadata wins over the stem.
    std::ifstream in(path);
    // With exceptions turned off, a failed parse yields a discarded value, for which is_object()
    // is false. A file that loads but is not plain JSON thus keeps its stem as the name.
    const nlohmann::json document = nlohmann::json::parse(in, nullptr, false);
    const auto metadata = document.is_object() ? document.find("metadata") : document.end();
    if (document.is_object() && metadata != document.end() && metadata->is_object()) {
        const auto name = metadata->find("name");
        // A name that is missing, not a string or empty leaves the stem in place.
        if (name != metadata->end() && name->is_string() && !name->get<std::string>().empty())
            facts.name = name->get<std::string>();
    }
    return facts;
}

// What a window gives the face: the plug-in's parameters (indexed as the DPF glue declares them:
// the processor's parameters, then the outputs) and its files ("model", "ir"), and a file browser
// whose choice comes back through Face::file_selected.
class FaceHost {
  public:
    virtual ~FaceHost() = default;
    // Brackets a change by the user: the face calls it with true before the first send_parameter
    // of a gesture and with false when the gesture ends. Leaving a path without the closing call
    // would leave the host with an edit still open.
    virtual void edit(uint32_t index, bool started) = 0;
    virtual void send_parameter(uint32_t index, float value) = 0;
    virtual void send_file(const char* key, const char* path) = 0;
    // The result goes back as the return value of the mouse press that asked for the browser.
    virtual bool browse(const char* title) = 0;
    // In samples per second: it turns the latency into milliseconds and is handed to the impulse
    // response loader.
    virtual double rate() const = 0;
    // False where the format has no cost output (the LV2 plug-in's ports).
    virtual bool reports_cost() const { return true; }
};

// Keeps its own copy of parameters and outputs and draws only from that copy. Host news arrives
// through parameter_changed and file_changed, user input through the mouse handlers; both update
// the copy and ask for a repaint. User changes also go out through the host, which must outlive
// the face because it is held by reference.
class Face : public NanoSubWidget {
  public:
    // Shares the parent's NanoVG context; the parent keeps the face at its own size.
    Face(NanoTopLevelWidget* parent, FaceHost& face_host) : NanoSubWidget(parent), host(face_host)
    {
        // Makes DPF's built-in DejaVu Sans available, the font that onNanoDisplay selects by name.
        loadSharedResources();
        // Until the host reports values, the knobs show the processor's defaults.
        for (int i = 0; i < parameter_count; ++i)
            values[i] = ryk::processor::parameters[i].fallback;
        // Only the presence of the variable counts; an empty value turns the statistics on as
        // well.
        stats = std::getenv("RYK_UI_STATS") != nullptr;
        stats_start = std::chrono::steady_clock::now();
    }

    void parameter_changed(uint32_t index, float value)
    {
        if (index < static_cast<uint32_t>(parameter_count)) {
            // Values for the knob being dragged are ignored, since a late echo from the host would
            // pull it back under the pointer.
            if (values[index] != value && dragging != static_cast<int>(index)) {
                values[index] = value;
                repaint();
            }
            return;
        }
        // The index is at least parameter_count here, so the unsigned subtraction cannot wrap.
        // Indices past the last output fail the range test and are ignored.
        const uint32_t o = index - parameter_count;
        // Outputs redraw only when what the window shows of them changes (a tenth of a dB or percent).
        if (o < layout::output_count && std::lround(outputs[o] * 10.0f) != std::lround(value * 10.0f)) {
            // The stored value stays put until a visible step is crossed, so slow drift is not
            // lost: with -20.0 stored, -20.04 is dropped, but -20.06 rounds to -201 tenths and is
            // taken.
            outputs[o] = value;
            if (o == static_cast<uint32_t>(layout::Output::input_level) && value >= 0.0f)
                input_clip = clip_hold_frames;
            if (o == static_cast<uint32_t>(layout::Output::output_level) && value >= 0.0f)
                output_clip = clip_hold_frames;
            repaint();
        }
    }

    // Shows a file the host already knows, hence the false: sending the path back would only echo
    // it. A null or empty value leaves the display as it is.
    void file_changed(const char* key, const char* value)
    {
        if (value == nullptr || value[0] == '\0')
            return;
        if (std::strcmp(key, "model") == 0)
            choose_model(value, false);
        else if (std::strcmp(key, "ir") == 0)
            choose_cabinet(value, false);
    }

    // The browser returns just a path, so the kind of file comes from browsing, set when the
    // button was pressed. This choice is new to the host and is therefore sent on.
    void file_selected(const char* filename)
    {
        if (filename == nullptr)
            return;
        if (browsing == Browsing::model)
            choose_model(filename, true);
        else if (browsing == Browsing::cabinet)
            choose_cabinet(filename, true);
        // Clearing the request makes a further call without a new press of a button do nothing.
        browsing = Browsing::none;
    }

    void idle()
    {
        // Clip lights fade out on their own even when no meter value changes.
        if (input_clip > 0 || output_clip > 0) {
            input_clip = std::max(0, input_clip - 1);
            output_clip = std::max(0, output_clip - 1);
            // The repaint at zero is what puts the light out, as drawing tests only whether the
            // counter is above zero.
            if (input_clip == 0 || output_clip == 0)
                repaint();
        }
    }

  protected:
    void onNanoDisplay() override
    {
        // The same factor as view_scale(), which the mouse handlers divide by. Drawing and hit
        // tests must go on sharing it, or clicks miss what is shown.
        const float s = static_cast<float>(getWidth()) / layout::width;
        scale(s, s);
        fontFace(NANOVG_DEJAVU_SANS_TTF);
        // Later calls paint over earlier ones, so the background and header panel have to come
        // first.
        draw_background();
        draw_header();
        draw_files();
        for (int k = 0; k < layout::knob_count; ++k)
            if (knob_visible(k))
                draw_knob(k);
        draw_meters();
        count_frame();
    }

    bool onMouse(const MouseEvent& ev) override
    {
        if (ev.button != 1)
            return false;
        const double x = ev.pos.getX() / view_scale(), y = ev.pos.getY() / view_scale();
        if (!ev.press) {
            // A release ends the drag wherever the pointer is, and closes the edit opened by the
            // press.
            if (dragging >= 0) {
                host.edit(static_cast<uint32_t>(dragging), false);
                dragging = -1;
                return true;
            }
            return false;
        }
        for (int k = 0; k < layout::knob_count; ++k) {
            if (!knob_visible(k) || !layout::knob_hit(k, x, y))
                continue;
            const uint32_t index = index_of(layout::knobs[k].parameter);
            host.edit(index, true);
            // The difference is unsigned, so it stays right when the millisecond clock wraps. A
            // second press on the same knob within 400 ms restores the default.
            if (k == last_knob && ev.time - last_press_time < double_click_ms) {
                set_value(index, ryk::processor::parameters[index].fallback);
                // The edit closes at once and dragging stays -1, so the release that follows sends
                // no second end.
                host.edit(index, false);
                // Forgetting the knob makes a quick third press start an ordinary drag instead of
                // another reset.
                last_knob = -1;
                return true;
            }
            last_knob = k;
            last_press_time = ev.time;
            dragging = static_cast<int>(index);
            // The drag is measured from this point and value, not summed from one motion to the
            // next.
            drag_y = y;
            drag_value = values[index];
            return true;
        }
        // A press away from the knobs breaks a double click in progress.
        last_knob = -1;
        if (layout::model_button.contains(x, y))
            return browse(Browsing::model, "Model");
        if (layout::cabinet_button.contains(x, y))
            return browse(Browsing::cabinet, "Cabinet impulse response");
        if (layout::cabinet_switch.contains(x, y)) {
            const uint32_t index = index_of(Parameter::cabinet);
            host.edit(index, true);
            // A switch is a parameter read as on above 0.5; the change passes through set_value
            // like that of a knob, so host and display stay in step.
            set_value(index, values[index] > 0.5f ? 0.0f : 1.0f);
            host.edit(index, false);
            return true;
        }
        return false;
    }

    bool onMotion(const MotionEvent& ev) override
    {
        if (dragging < 0)
            return false;
        const double y = ev.pos.getY() / view_scale();
        const ryk::processor::ParameterInfo& p = ryk::processor::parameters[dragging];
        const bool fine = (ev.mod & (kModifierShift | kModifierControl)) != 0;
        // Cast in layout pixels, so the feel does not depend on the window's size.
        const double per_pixel = (p.maximum - p.minimum) / layout::drag_pixels * (fine ? 0.1 : 1.0);
        // A change of modifier mid-drag goes on from where the knob is, without a jump.
        if (fine != drag_fine) {
            // drag_fine also survives from the previous drag; if it differs on the first motion,
            // this merely restarts the measurement at the current pointer position.
            drag_fine = fine;
            drag_y = y;
            drag_value = values[dragging];
        }
        // Screen y grows downwards, so moving up raises the value. Only the result is clamped: a
        // pointer that overshot the end of the range must come back by as much before the knob
        // moves again.
        set_value(static_cast<uint32_t>(dragging), static_cast<float>(drag_value + (drag_y - y) * per_pixel));
        return true;
    }

    bool onScroll(const ScrollEvent& ev) override
    {
        const double x = ev.pos.getX() / view_scale(), y = ev.pos.getY() / view_scale();
        for (int k = 0; k < layout::knob_count; ++k) {
            if (!knob_visible(k) || !layout::knob_hit(k, x, y))
                continue;
            const uint32_t index = index_of(layout::knobs[k].parameter);
            const ryk::processor::ParameterInfo& p = ryk::processor::parameters[index];
            const bool fine = (ev.mod & (kModifierShift | kModifierControl)) != 0;
            // One unit of scroll is a fortieth of the range, or a four-hundredth with a modifier:
            // 1 or 0.1 for a range of 40. A scroll is a complete edit in itself.
            const double step = (p.maximum - p.minimum) / (fine ? 400.0 : 40.0);
            host.edit(index, true);
            set_value(index, static_cast<float>(values[index] + ev.delta.getY() * step));
            host.edit(index, false);
            return true;
        }
        return false;
    }

  private:
    enum class Browsing { none, model, cabinet };
    static constexpr uint double_click_ms = 400;
    static constexpr int clip_hold_frames = 60; // idle calls: about two seconds

    double view_scale() const { return static_cast<double>(getWidth()) / layout::width; }

    // Drawing, pressing and scrolling all ask this, so a hidden Size knob cannot be changed by
    // accident. Its value is kept while it is hidden.
    bool knob_visible(int k) const { return layout::knobs[k].parameter != Parameter::size || model.has_sizes; }

    // The path for changes made by the user. Clamping comes before the comparison, so pushing on
    // against the end of the range sends nothing more.
    void set_value(uint32_t index, float value)
    {
        const ryk::processor::ParameterInfo& p = ryk::processor::parameters[index];
        value = std::clamp(value, p.minimum, p.maximum);
        if (value == values[index])
            return;
        // Stored before sending, so that an echo of the same value finds nothing to change in
        // parameter_changed.
        values[index] = value;
        host.send_parameter(index, value);
        repaint();
    }

    bool browse(Browsing what, const char* title)
    {
        // Set before the browser opens, so that the answer finds its kind even if it arrives
        // during the call.
        browsing = what;
        return host.browse(title);
    }

    // The face describes the file before the host hears of it, and sends the path even when that
    // failed: the processor then gives its own verdict through the status output.
    void choose_model(const std::string& path, bool send)
    {
        model = describe_model(path);
        if (send)
            host.send_file("model", path.c_str());
        repaint();
    }

    void choose_cabinet(const std::string& path, bool send)
    {
        // The name is set and the old error cleared first, so a failure shows the message of this
        // file and not of the one before.
        cabinet_name = stem_of(path);
        cabinet_error.clear();
        try {
            // Loaded only to see whether it throws; the result is dropped, and the message is what
            // the window keeps.
            ryk::load_impulse_response(path, host.rate(), 1, false);
        } catch (const std::exception& e) {
            cabinet_error = e.what();
        }
        if (send)
            host.send_file("ir", path.c_str());
        repaint();
    }

    // Outputs travel as floats, so the status is cut to a whole number here. Callers that index
    // with it must clamp it.
    int status() const { return static_cast<int>(outputs[static_cast<int>(layout::Output::status)]); }

    void draw_background()
    {
        beginPath();
        rect(0, 0, layout::width, layout::height);
        fillColor(layout::background);
        fill();
        beginPath();
        rect(0, 0, layout::width, layout::header_height);
        fillColor(layout::panel);
        fill();
    }

    void label(float x, float y, float size, const Color& color, int align, const std::string& text)
    {
        if (text.empty())
            return;
        fontSize(size);
        fillColor(color);
        textAlign(align);
        // Qualified because the parameter named text hides the method. The null end pointer means
        // the string runs to its terminator.
        NanoVG::text(x, y, text.c_str(), nullptr);
    }

    void draw_header()
    {
        // A file the window could not describe is shown as failed whatever the plug-in says: the
        // plug-in refuses the same file, and its status follows a moment later.
        int light = status();
        if (!model.error.empty())
            light = 3; // "Failed" among the status labels
        label(20, 34, 24, layout::text, ALIGN_LEFT | ALIGN_BASELINE,
              light == 0 && model.error.empty() ? "No model" : model.name);
        label(20, 58, 14, layout::dim_text, ALIGN_LEFT | ALIGN_BASELINE, model.detail);
        beginPath();
        circle(layout::status_light_x, 28, 9);
        fillColor(layout::status_colours[std::clamp(light, 0, 3)]);
        fill();
        label(layout::status_light_x - 16, 33, 15, layout::text, ALIGN_RIGHT | ALIGN_BASELINE,
              ryk::processor::status_labels[std::clamp(light, 0, 3)]);
        if (!model.error.empty())
            label(20, 74, 12, layout::warning, ALIGN_LEFT | ALIGN_BASELINE, model.error);
    }

    void button(const layout::Box& box, const char* text)
    {
        beginPath();
        roundedRect(box.x, box.y, box.w, box.h, 4);
        fillColor(layout::control);
        fill();
        label(box.x + box.w / 2, box.y + box.h / 2, 14, layout::text, ALIGN_CENTER | ALIGN_MIDDLE, text);
    }

    void draw_files()
    {
        button(layout::model_button, "Model...");
        const layout::Box& m = layout::model_button;
        label(m.x + m.w + 10, m.y + m.h / 2, 13, layout::dim_text, ALIGN_LEFT | ALIGN_MIDDLE,
              model.error.empty() && status() != 0 ? model.name : "none");
        button(layout::cabinet_button, "Cabinet...");
        const layout::Box& c = layout::cabinet_button;
        const std::string cab = cabinet_name.empty() ? "none" : cabinet_name;
        // An error takes the place of the cabinet's name, in the warning colour.
        label(c.x + c.w + 10, c.y + c.h / 2, 13, cabinet_error.empty() ? layout::dim_text : layout::warning,
              ALIGN_LEFT | ALIGN_MIDDLE, cabinet_error.empty() ? cab : cabinet_error);
        const layout::Box& sw = layout::cabinet_switch;
        const bool on = values[index_of(Parameter::cabinet)] > 0.5f;
        beginPath();
        roundedRect(sw.x, sw.y, sw.w, sw.h, sw.h / 2);
        fillColor(on ? layout::accent : layout::control);
        fill();
        beginPath();
        // The disc has a radius of 8 and sits at x = 769 when on and 741 when off, 3 inside the
        // rounded track.
        circle(on ? sw.x + sw.w - sw.h / 2 : sw.x + sw.h / 2, sw.y + sw.h / 2, sw.h / 2 - 3);
        fillColor(layout::text);
        fill();
        label(sw.x - 8, sw.y + sw.h / 2, 13, layout::text, ALIGN_RIGHT | ALIGN_MIDDLE, on ? "Cab on" : "Cab off");
    }

    void draw_knob(int k)
    {
        const layout::KnobPlace& place = layout::knobs[k];
        const uint32_t index = index_of(place.parameter);
        const ryk::processor::ParameterInfo& p = ryk::processor::parameters[index];
        const float cx = layout::knob_x(k), cy = layout::knob_y;
        // Position within the range, 0 to 1; this relies on maximum being greater than minimum in
        // the parameter table.
        const float share = (values[index] - p.minimum) / (p.maximum - p.minimum);
        // Angles run clockwise on the screen, from 135 degrees at lower left through 270 degrees
        // of travel. A share of 0.5 gives 1.5 pi, which points straight up.
        constexpr float start = 0.75f * 3.14159265f, sweep = 1.5f * 3.14159265f;
        label(cx, cy - layout::knob_radius - 14, 14, layout::text, ALIGN_CENTER | ALIGN_BASELINE, place.label);
        beginPath();
        circle(cx, cy, layout::knob_radius);
        fillColor(layout::control);
        fill();
        beginPath();
        arc(cx, cy, layout::knob_radius - 5, start, start + sweep, CW);
        strokeColor(layout::track);
        strokeWidth(5);
        stroke();
        beginPath();
        // The small minimum keeps the arc from having no length at the bottom of the range.
        arc(cx, cy, layout::knob_radius - 5, start, start + std::max(0.001f, share * sweep), CW);
        strokeColor(layout::accent);
        stroke();
        const float a = start + share * sweep;
        beginPath();
        moveTo(cx, cy);
        lineTo(cx + std::cos(a) * (layout::knob_radius - 10), cy + std::sin(a) * (layout::knob_radius - 10));
        strokeColor(layout::text);
        strokeWidth(3);
        stroke();
        char value[32];
        // With no unit the format has a single placeholder, and the extra label argument is
        // ignored, as the C standard allows.
        std::snprintf(value, sizeof value, p.unit == ryk::processor::Unit::none ? "%.2f" : "%.1f %s",
                      static_cast<double>(values[index]), ryk::dpf::unit_label(p.unit));
        label(cx, cy + layout::knob_radius + 22, 14, layout::text, ALIGN_CENTER | ALIGN_BASELINE, value);
    }

    void meter(const layout::Box& box, const char* name, float db, bool clipped)
    {
        label(box.x, box.y - 6, 13, layout::text, ALIGN_LEFT | ALIGN_BASELINE, name);
        beginPath();
        rect(box.x, box.y, box.w, box.h);
        fillColor(layout::track);
        fill();
        // Maps -60..0 dB to 0..1 and holds anything outside at the ends: -30 dB gives 0.5.
        const float share = std::clamp((db - layout::meter_floor) / -layout::meter_floor, 0.0f, 1.0f);
        beginPath();
        // The bar stops 4 short of the square clip light at the right. In a box of 360 by 14 its
        // full length is 342, so -30 dB draws 171.
        rect(box.x, box.y, (box.w - box.h - 4) * share, box.h);
        fillColor(layout::meter_fill);
        fill();
        beginPath();
        rect(box.x + box.w - box.h, box.y, box.h, box.h);
        fillColor(clipped ? layout::warning : layout::control);
        fill();
        char text[32];
        std::snprintf(text, sizeof text, db <= ryk::processor::meter_floor_db ? "-inf dB" : "%.1f dB",
                      static_cast<double>(db));
        label(box.x + box.w, box.y - 6, 13, layout::dim_text, ALIGN_RIGHT | ALIGN_BASELINE, text);
    }

    void draw_meters()
    {
        meter(layout::input_meter, "In", outputs[static_cast<int>(layout::Output::input_level)], input_clip > 0);
        meter(layout::output_meter, "Out", outputs[static_cast<int>(layout::Output::output_level)], output_clip > 0);
        const float latency = outputs[static_cast<int>(layout::Output::latency)];
        const float cost = outputs[static_cast<int>(layout::Output::cost)];
        char text[96];
        // 48 samples at a rate of 48000 read as 1.0 ms.
        const int n = std::snprintf(text, sizeof text, "Latency %.0f samples (%.1f ms)", static_cast<double>(latency),
                                    1000.0 * latency / host.rate());
        // snprintf returns the length it wanted to write, or a negative number on error. Checking
        // both bounds keeps text + n inside the buffer before the cost is added.
        if (host.reports_cost() && n > 0 && n < static_cast<int>(sizeof text))
            std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "    Cost %.1f%% of the block's time",
                          static_cast<double>(cost));
        label(20, layout::height - 14, 13, layout::dim_text, ALIGN_LEFT | ALIGN_BASELINE, text);
    }

    // With RYK_UI_STATS set, the redraw rate goes to standard error every ten seconds.
    void count_frame()
    {
        if (!stats)
            return;
        ++frames;
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - stats_start).count();
        if (seconds >= 10.0) {
            std::fprintf(stderr, "ryk-ui: %.1f redraws per second\n", frames / seconds);
            // Count and start time restart together, so each figure covers only its own stretch of
            // at least ten seconds.
            frames = 0;
            stats_start = now;
        }
    }

    FaceHost& host;
    float values[parameter_count] = {};
    // Only the two levels start at the floor; status, latency and cost start at zero, and status 0
    // is drawn as no model.
    float outputs[layout::output_count] = {ryk::processor::meter_floor_db, ryk::processor::meter_floor_db};
    ModelFacts model;
    std::string cabinet_name;
    std::string cabinet_error;
    Browsing browsing = Browsing::none;
    // The index of a parameter, not of a knob, with -1 for no drag; last_knob below counts in
    // knobs.
    int dragging = -1;
    bool drag_fine = false;
    double drag_y = 0.0;
    double drag_value = 0.0;
    int last_knob = -1;
    uint last_press_time = 0;
    int input_clip = 0;
    int output_clip = 0;
    bool stats = false;
    int frames = 0;
    std::chrono::steady_clock::time_point stats_start;
};

} // namespace ryk::ui

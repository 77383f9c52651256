// The LV2 plug-in's UI (an X11 UI embedded in the host's window): the same face as the DPF formats,
// on the framework's widget library, speaking the hand-written plug-in's language: control ports
// (ports.h) for the knobs, meters, status and latency, and patch:Set / patch:Get messages on its
// atom ports for the model and cabinet paths. It never reaches into the plug-in's instance.
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>

#include <cstring>
#include <memory>
#include <string>

#include "Application.hpp"
#include "NanoVG.hpp"
#include "Window.hpp"
#include "face.h"
#include "ports.h"

namespace {

using namespace DGL_NAMESPACE;
using ryk::processor::parameter_count;
using ryk::ui::Face;
namespace layout = ryk::ui::layout;

// The model and ir keys are built from this base, and they must spell the same URIs as the
// plug-in's own parameters, or both sides would map them to different URIDs.
constexpr const char* plugin_uri_base = "https://ryk.dev/lv2/ryk";

// The embedded window; the file browser's answer goes to the face.
class HostWindow : public Window {
  public:
    // Scaled sizes are truncated to whole pixels: a length of 601 at scale 1.5 becomes 901.
    // instantiate() asks the host for room with the same arithmetic, so the two sizes agree.
    HostWindow(Application& app, uintptr_t parent, double scale)
        : Window(app, parent, static_cast<uint>(layout::width * scale), static_cast<uint>(layout::height * scale),
                 scale, true)
    {
    }
    // Borrowed from Lv2Ui, and null until its constructor has made the face, hence the test in
    // onFileSelected().
    Face* face = nullptr;

  protected:
    void onFileSelected(const char* filename) override
    {
        if (face != nullptr)
            face->file_selected(filename);
    }
};

// The window's one top-level widget: it owns the NanoVG context and keeps the face at its size.
class Surface : public NanoTopLevelWidget {
  public:
    explicit Surface(Window& window) : NanoTopLevelWidget(window) {}
    // Borrowed as well. Resize events that come before the face exists only reach the base class.
    Face* face = nullptr;

  protected:
    void onNanoDisplay() override {}
    void onResize(const ResizeEvent& ev) override
    {
        NanoTopLevelWidget::onResize(ev);
        if (face != nullptr)
            face->setSize(ev.size);
    }
};

// Host events enter through port_event() and are passed to the face; the face's edits come back
// through the private FaceHost overrides and leave through the host's write function.
// instantiate() makes the object and cleanup() destroys it.
class Lv2Ui : private ryk::ui::FaceHost {
  public:
    Lv2Ui(int channel_count, LV2_URID_Map* urid_map, uintptr_t parent, double scale,
          LV2UI_Write_Function write_function, LV2UI_Controller ui_controller)
        : app(false), window(app, parent, scale), channels(channel_count), map(urid_map), write(write_function),
          controller(ui_controller)
    {
        {
            // NanoVG wants the window's OpenGL context current while its context is made.
            const Window::ScopedGraphicsContext context(window);
            // The surface comes first because the face is constructed with it as its parent.
            surface = std::make_unique<Surface>(window);
            face = std::make_unique<Face>(surface.get(), static_cast<ryk::ui::FaceHost&>(*this));
        }
        window.face = face.get();
        surface->face = face.get();
        // The surface's own resize handler could not reach the face until the line above, so the
        // first size is passed on by hand.
        face->setSize(surface->getSize());
        // The forge also supplies the mapped type ids that port_event() compares atoms with, so it
        // is set up before the plug-in is asked for anything.
        lv2_atom_forge_init(&forge, map);
        atom_event_transfer = map->map(map->handle, LV2_ATOM__eventTransfer);
        model_key = map->map(map->handle, (std::string(plugin_uri_base) + "#model").c_str());
        ir_key = map->map(map->handle, (std::string(plugin_uri_base) + "#ir").c_str());
        window.show();
        // The plug-in answers with the files it plays.
        send_message(map->map(map->handle, LV2_PATCH__Get), 0, nullptr);
    }

    // The face goes before the surface it was built on, and both go while the window's OpenGL
    // context is current, since NanoVG frees its OpenGL resources there. The window and
    // application follow as ordinary members.
    ~Lv2Ui() override
    {
        const Window::ScopedGraphicsContext context(window);
        face.reset();
        surface.reset();
    }

    uintptr_t handle() const { return window.getNativeWindowHandle(); }

    // Meters and latency share the face's parameter numbering: indices below parameter_count are
    // knobs, and a meter m arrives as parameter_count + m.
    void port_event(uint32_t port, uint32_t size, uint32_t format, const void* buffer)
    {
        // Format 0 is LV2's protocol for a single float on a control port. Everything else has to
        // be an atom transfer from the notify port.
        if (format == 0 && size == sizeof(float)) {
            const float value = *static_cast<const float*>(buffer);
            // The channel count is needed because the audio ports sit in the middle of the
            // numbering, so the ports after them move between mono and stereo.
            const int parameter = ryk::plugin::parameter_at(port, channels);
            const int meter = ryk::plugin::meter_at(port, channels);
            if (parameter >= 0)
                face->parameter_changed(static_cast<uint32_t>(parameter), value);
            else if (meter >= 0)
                face->parameter_changed(static_cast<uint32_t>(parameter_count + meter), value);
            else if (port == ryk::plugin::latency_port)
                face->parameter_changed(parameter_count + static_cast<uint32_t>(layout::Output::latency), value);
            return;
        }
        if (format != atom_event_transfer || port != ryk::plugin::notify_port)
            return;
        const auto* atom = static_cast<const LV2_Atom*>(buffer);
        if (atom->type != forge.Object)
            return;
        const auto* object = reinterpret_cast<const LV2_Atom_Object*>(atom);
        const LV2_Atom* property = nullptr;
        const LV2_Atom* value = nullptr;
        // The two pointers are set to point into the host's buffer, and stay null for a property
        // the message lacks.
        lv2_atom_object_get(object, map->map(map->handle, LV2_PATCH__property), &property,
                            map->map(map->handle, LV2_PATCH__value), &value, 0);
        if (property == nullptr || property->type != forge.URID || value == nullptr ||
            (value->type != forge.Path && value->type != forge.String))
            return;
        const LV2_URID key = reinterpret_cast<const LV2_Atom_URID*>(property)->body;
        // The read stops at the first zero or at the atom's size, whichever is first: a 4-byte
        // body "a/b" with its zero gives 3 characters. An empty path is passed on, and is how the
        // plug-in says that nothing is loaded.
        const std::string path(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)),
                               strnlen(static_cast<const char*>(LV2_ATOM_BODY_CONST(value)), value->size));
        // Other keys, such as the names the plug-in sends along with the paths, are ignored.
        if (key == model_key)
            face->file_changed("model", path.c_str());
        else if (key == ir_key)
            face->file_changed("ir", path.c_str());
    }

    // Called by the host through the idle interface. A nonzero result tells it that the UI has
    // closed.
    int idle()
    {
        app.idle();
        face->idle();
        return app.isQuitting() ? 1 : 0;
    }

  private:
    // The start and end of a knob gesture are not passed to the host; it sees the values alone.
    void edit(uint32_t, bool) override {}
    void send_parameter(uint32_t index, float value) override
    {
        // Protocol 0 again: a bare float, addressed to the port that carries this parameter for
        // this channel count.
        write(controller, ryk::plugin::parameter_port(static_cast<int>(index), channels), sizeof value, 0, &value);
    }
    void send_file(const char* key, const char* path) override
    {
        // Any key other than "model" is taken as the impulse response.
        send_message(map->map(map->handle, LV2_PATCH__Set), std::strcmp(key, "model") == 0 ? model_key : ir_key, path);
    }
    // The result tells whether the browser opened. The chosen file comes later, through
    // HostWindow::onFileSelected().
    bool browse(const char* title) override
    {
        FileBrowserOptions options;
        options.title = title;
        return window.openFileBrowser(options);
    }
    double rate() const override { return 48000.0; }
    bool reports_cost() const override { return false; }

    // patch:Get (no key) or patch:Set of `key` to the path `path`, to the plug-in's control port.
    void send_message(LV2_URID type, LV2_URID key, const char* path)
    {
        // Atoms need 8-byte alignment. The longest path the plug-in accepts is 4095 bytes, which
        // leaves ample room for the headers.
        alignas(8) uint8_t buffer[8192];
        lv2_atom_forge_set_buffer(&forge, buffer, sizeof buffer);
        LV2_Atom_Forge_Frame frame;
        auto* message = reinterpret_cast<LV2_Atom*>(lv2_atom_forge_object(&forge, &frame, 0, type));
        // A Get without a property asks for both files at once, which is how the plug-in reads it.
        if (path != nullptr) {
            lv2_atom_forge_key(&forge, map->map(map->handle, LV2_PATCH__property));
            lv2_atom_forge_urid(&forge, key);
            lv2_atom_forge_key(&forge, map->map(map->handle, LV2_PATCH__value));
            lv2_atom_forge_path(&forge, path, static_cast<uint32_t>(std::strlen(path)));
        }
        // The forge keeps a pointer to this local frame until it is popped, so the pop must come
        // before returning.
        lv2_atom_forge_pop(&forge, &frame);
        if (message != nullptr)
            write(controller, ryk::plugin::control_port, lv2_atom_total_size(message), atom_event_transfer, message);
    }

    // Declaration order matters: the window is constructed from the application, and is destroyed
    // before it.
    Application app;
    HostWindow window;
    std::unique_ptr<Surface> surface;
    std::unique_ptr<Face> face;
    int channels;
    LV2_URID_Map* map;
    LV2UI_Write_Function write;
    LV2UI_Controller controller;
    LV2_Atom_Forge forge;
    LV2_URID atom_event_transfer = 0;
    LV2_URID model_key = 0;
    LV2_URID ir_key = 0;
};

LV2UI_Handle instantiate(const LV2UI_Descriptor*, const char* plugin_uri, const char*, LV2UI_Write_Function write,
                         LV2UI_Controller controller, LV2UI_Widget* widget, const LV2_Feature* const* features)
{
    LV2_URID_Map* map = nullptr;
    uintptr_t parent = 0;
    const LV2_Options_Option* options = nullptr;
    LV2UI_Resize* resize = nullptr;
    // The host's feature list ends with a null pointer. Features may come in any order, so they
    // are collected first and used afterwards.
    for (int i = 0; features[i] != nullptr; ++i) {
        if (std::strcmp(features[i]->URI, LV2_URID__map) == 0)
            map = static_cast<LV2_URID_Map*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_UI__parent) == 0)
            parent = reinterpret_cast<uintptr_t>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_OPTIONS__options) == 0)
            options = static_cast<const LV2_Options_Option*>(features[i]->data);
        else if (std::strcmp(features[i]->URI, LV2_UI__resize) == 0)
            resize = static_cast<LV2UI_Resize*>(features[i]->data);
    }
    // Without the map no atom message can be written or recognised, so the UI refuses to start.
    // The other features are optional.
    if (map == nullptr)
        return nullptr;
    double scale = 1.0;
    const LV2_URID scale_key = map->map(map->handle, LV2_UI__scaleFactor);
    const LV2_URID float_type = map->map(map->handle, LV2_ATOM__Float);
    // The options end at an entry with key 0. A scale below 0.5 is raised to it: 0.25 becomes 0.5,
    // while 2.0 stays.
    for (const LV2_Options_Option* o = options; o != nullptr && o->key != 0; ++o)
        if (o->key == scale_key && o->type == float_type && o->value != nullptr)
            scale = std::max(0.5, static_cast<double>(*static_cast<const float*>(o->value)));
    // Any URI but the stereo one counts as mono.
    const int channels = std::strcmp(plugin_uri, "https://ryk.dev/lv2/ryk#stereo") == 0 ? 2 : 1;
    auto ui = std::make_unique<Lv2Ui>(channels, map, parent, scale, write, controller);
    *widget = reinterpret_cast<LV2UI_Widget>(ui->handle());
    if (resize != nullptr)
        resize->ui_resize(resize->handle, static_cast<int>(layout::width * scale),
                          static_cast<int>(layout::height * scale));
    // The host now owns the object, until it calls cleanup().
    return ui.release();
}

void cleanup(LV2UI_Handle handle)
{
    delete static_cast<Lv2Ui*>(handle);
}

void port_event(LV2UI_Handle handle, uint32_t port, uint32_t size, uint32_t format, const void* buffer)
{
    static_cast<Lv2Ui*>(handle)->port_event(port, size, format, buffer);
}

int idle(LV2UI_Handle handle)
{
    return static_cast<Lv2Ui*>(handle)->idle();
}

const void* extension_data(const char* uri)
{
    // Static, because the host keeps using the pointer after the call returns.
    static const LV2UI_Idle_Interface idle_interface = {idle};
    return std::strcmp(uri, LV2_UI__idleInterface) == 0 ? &idle_interface : nullptr;
}

const LV2UI_Descriptor descriptor = {"https://ryk.dev/lv2/ryk#ui", instantiate, cleanup, port_event, extension_data};

} // namespace

// Hosts count up from 0 until they get null, so this library offers one UI.
extern "C" LV2_SYMBOL_EXPORT const LV2UI_Descriptor* lv2ui_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}

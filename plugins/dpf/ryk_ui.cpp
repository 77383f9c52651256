// The DPF formats' window (VST3 editor, CLAP GUI, the standalone's window): the face over the whole
// window, fed by the framework's parameter and state callbacks and answered through them.
#include "DistrhoUI.hpp"

#include "face.h"
#include "startup.h"

START_NAMESPACE_DISTRHO

namespace {

class RykUI : public UI, private ryk::ui::FaceHost {
  public:
    RykUI() : UI(ryk::ui::layout::width, ryk::ui::layout::height, true), face(this, *this)
    {
        face.setSize(getWidth(), getHeight());
        // The standalone's command line names files the state never reports to the window.
        const ryk::dpf::StartupFiles& startup = ryk::dpf::startup_files();
        if (!startup.model.empty())
            face.file_changed("model", startup.model.c_str());
        if (!startup.ir.empty())
            face.file_changed("ir", startup.ir.c_str());
    }

  protected:
    void parameterChanged(uint32_t index, float value) override { face.parameter_changed(index, value); }
    void stateChanged(const char* key, const char* value) override { face.file_changed(key, value); }
    void uiFileBrowserSelected(const char* filename) override { face.file_selected(filename); }
    void uiIdle() override { face.idle(); }
    void onNanoDisplay() override {}
    void onResize(const ResizeEvent& ev) override
    {
        UI::onResize(ev);
        face.setSize(ev.size);
    }

  private:
    void edit(uint32_t index, bool started) override { editParameter(index, started); }
    void send_parameter(uint32_t index, float value) override { setParameterValue(index, value); }
    void send_file(const char* key, const char* path) override { setState(key, path); }
    bool browse(const char* title) override
    {
        FileBrowserOptions options;
        options.title = title;
        return openFileBrowser(options);
    }
    double rate() const override { return getSampleRate(); }

    ryk::ui::Face face;

    DISTRHO_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RykUI)
};

} // namespace

UI* createUI()
{
    return new RykUI();
}

END_NAMESPACE_DISTRHO

# The JUCE modules the VST3 test host needs, from Debian's juce-modules-source (GPL-3; the host is a
# test program, never installed), compiled once into one static library. JUCE's plug-in hosting
# pulls in its GUI modules; they are compiled for no display and never opened.
set(ryk_juce_modules /usr/share/juce/modules)
set(ryk_juce_module_names juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
                          juce_audio_basics juce_audio_processors)
set(ryk_juce_sources)
foreach(module IN LISTS ryk_juce_module_names)
  list(APPEND ryk_juce_sources ${ryk_juce_modules}/${module}/${module}.cpp)
endforeach()
add_library(ryk_juce STATIC ${ryk_juce_sources})
target_include_directories(ryk_juce SYSTEM PUBLIC ${ryk_juce_modules}
                           ${ryk_juce_modules}/juce_audio_processors/format_types/VST3_SDK)
target_compile_definitions(ryk_juce PUBLIC JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 JUCE_STANDALONE_APPLICATION=1
                           JUCE_PLUGINHOST_VST3=1 JUCE_PLUGINHOST_LV2=0 JUCE_PLUGINHOST_ARA=0 JUCE_USE_CURL=0
                           JUCE_WEB_BROWSER=0 JUCE_DISPLAY_SPLASH_SCREEN=0 JUCE_USE_XRANDR=0 JUCE_USE_XINERAMA=0
                           JUCE_USE_XCURSOR=0 JUCE_USE_XSHM=0 JUCE_USE_XRENDER=0 JUCE_USE_FONTCONFIG=0
                           JUCE_MODULE_AVAILABLE_juce_core=1 JUCE_MODULE_AVAILABLE_juce_events=1
                           JUCE_MODULE_AVAILABLE_juce_data_structures=1 JUCE_MODULE_AVAILABLE_juce_graphics=1
                           JUCE_MODULE_AVAILABLE_juce_gui_basics=1 JUCE_MODULE_AVAILABLE_juce_gui_extra=1
                           JUCE_MODULE_AVAILABLE_juce_audio_basics=1 JUCE_MODULE_AVAILABLE_juce_audio_processors=1
                           NDEBUG=1)
# Quick to compile: the host's speed does not matter.
target_compile_options(ryk_juce PRIVATE -O1 -w)
pkg_check_modules(ryk_juce_freetype REQUIRED IMPORTED_TARGET freetype2)
target_link_libraries(ryk_juce PUBLIC PkgConfig::ryk_juce_freetype png16 jpeg z pthread dl)

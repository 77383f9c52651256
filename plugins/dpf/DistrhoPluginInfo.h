// What the DISTRHO Plugin Framework builds for us: one effect with latency and file-backed state,
// and a resizable NanoVG window; stereo unless RYK_DPF_CHANNELS is 1 (the framework fixes the
// channels of a build: the mono variant is a build of its own). Shared by the VST3, CLAP and JACK builds.
#pragma once

#ifndef RYK_DPF_CHANNELS
#define RYK_DPF_CHANNELS 2
#endif

#define DISTRHO_PLUGIN_BRAND "ryk"
#define DISTRHO_PLUGIN_URI "https://ryk.dev/lv2/ryk#dpf"
#if RYK_DPF_CHANNELS == 1
#define DISTRHO_PLUGIN_NAME "ryk mono"
#define DISTRHO_PLUGIN_CLAP_ID "dev.ryk.ryk.mono"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "distortion", "mono"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Distortion|Mono"
#else
#define DISTRHO_PLUGIN_NAME "ryk"
#define DISTRHO_PLUGIN_CLAP_ID "dev.ryk.ryk"
#define DISTRHO_PLUGIN_CLAP_FEATURES "audio-effect", "distortion", "stereo"
#define DISTRHO_PLUGIN_VST3_CATEGORIES "Fx|Distortion|Stereo"
#endif

#define DISTRHO_PLUGIN_HAS_UI 1
#define DISTRHO_UI_USE_NANOVG 1
#define DISTRHO_UI_USER_RESIZABLE 1
// Keeps the VST3 one component with its edit controller inside, as it was without a window; the
// window never takes the pointer this offers, and speaks only through parameters and states.
#define DISTRHO_PLUGIN_WANT_DIRECT_ACCESS 1
#define DISTRHO_PLUGIN_IS_RT_SAFE 1
#define DISTRHO_PLUGIN_NUM_INPUTS RYK_DPF_CHANNELS
#define DISTRHO_PLUGIN_NUM_OUTPUTS RYK_DPF_CHANNELS
#define DISTRHO_PLUGIN_WANT_LATENCY 1
#define DISTRHO_PLUGIN_WANT_STATE 1
#define DISTRHO_PLUGIN_WANT_FULL_STATE 1

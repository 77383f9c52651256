// Writes the plug-ins' Turtle: the template with each plug-in's port list made from the
// processor's parameter table, so that ports, ranges and defaults have one source.
// Usage: ryk_lv2_turtle TEMPLATE OUTPUT; the template holds %PORTS_MONO% and %PORTS_STEREO%.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "ports.h"

namespace {

using namespace ryk;
using namespace ryk::plugin;

// Writes whole numbers as "3" when integral and as "3.0" otherwise, so Turtle reads the latter as
// a decimal; 0.25 stays "0.25". The integral branch truncates, and %g keeps six significant
// digits.
std::string number(float value, bool integral)
{
    char text[32];
    if (integral)
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    else if (value == std::floor(value))
        std::snprintf(text, sizeof text, "%.1f", static_cast<double>(value));
    else
        std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

// A null result means the port has no unit to declare; the callers then leave out the units:unit
// statement.
const char* unit_text(processor::Unit unit)
{
    switch (unit) {
    case processor::Unit::db:
        return "units:db";
    case processor::Unit::ms:
        return "units:ms";
    default:
        return nullptr;
    }
}

// `i` is the row in the parameter table, not the port index. Row 7, the first after the early
// ones, becomes port 12 in mono and 14 in stereo. The table's strings are inserted as they are, so
// they must hold no double quotes or backslashes.
std::string parameter_port_text(int i, int channels)
{
    const processor::ParameterInfo& p = processor::parameters[i];
    const bool toggle = p.kind == processor::Kind::toggle;
    std::ostringstream t;
    t << "[\n\t\ta lv2:InputPort , lv2:ControlPort ;\n"
      << "\t\tlv2:index " << parameter_port(i, channels) << " ;\n"
      << "\t\tlv2:symbol \"" << p.symbol << "\" ;\n"
      << "\t\tlv2:name \"" << p.name << "\" ;\n";
    if (p.comment != nullptr)
        t << "\t\trdfs:comment \"" << p.comment << "\" ;\n";
    // This designation tells the host which port switches the plug-in's processing on and off.
    if (p.id == processor::Parameter::enabled)
        t << "\t\tlv2:designation lv2:enabled ;\n";
    if (toggle)
        t << "\t\tlv2:portProperty lv2:toggled ;\n";
    // The maximum ends without a semicolon because it may be the last statement; an optional unit
    // brings its own separator.
    t << "\t\tlv2:default " << number(p.fallback, toggle) << " ;\n"
      << "\t\tlv2:minimum " << number(p.minimum, toggle) << " ;\n"
      << "\t\tlv2:maximum " << number(p.maximum, toggle);
    if (const char* unit = unit_text(p.unit))
        t << " ;\n\t\tunits:unit " << unit;
    t << "\n\t]";
    return t.str();
}

std::string meter_port_text(int i, int channels)
{
    const processor::MeterInfo& m = processor::meters[i];
    const bool status = m.id == processor::Meter::status;
    std::ostringstream t;
    t << "[\n\t\ta lv2:OutputPort , lv2:ControlPort ;\n"
      << "\t\tlv2:index " << meter_port(i, channels) << " ;\n"
      << "\t\tlv2:symbol \"" << m.symbol << "\" ;\n"
      << "\t\tlv2:name \"" << m.name << "\" ;\n"
      << "\t\trdfs:comment \"" << m.comment << "\" ;\n";
    // The status meter's values stand for states, so it is declared as an enumeration and its
    // range is printed as integers.
    if (status) {
        t << "\t\tlv2:portProperty lv2:integer , lv2:enumeration ;\n";
        // The bound must match the number of entries in status_labels: each index is the value the
        // host reads for that label.
        for (int v = 0; v < 4; ++v)
            t << "\t\tlv2:scalePoint [ rdfs:label \"" << processor::status_labels[v] << "\" ; rdf:value " << v
              << " ] ;\n";
    }
    t << "\t\tlv2:minimum " << number(m.minimum, status) << " ;\n"
      << "\t\tlv2:maximum " << number(m.maximum, status);
    if (const char* unit = unit_text(m.unit))
        t << " ;\n\t\tunits:unit " << unit;
    t << "\n\t]";
    return t.str();
}

// Makes one audio port. A null `side` leaves out the group and designation, as in mono; otherwise
// `side` completes the pg: term, "left" giving pg:left.
std::string audio_port_text(uint32_t index, bool input, const char* symbol, const char* name, const char* side)
{
    std::ostringstream t;
    t << "[\n\t\ta lv2:" << (input ? "Input" : "Output") << "Port , lv2:AudioPort ;\n"
      << "\t\tlv2:index " << index << " ;\n"
      << "\t\tlv2:symbol \"" << symbol << "\" ;\n"
      << "\t\tlv2:name \"" << name << "\"";
    if (side != nullptr)
        t << " ;\n\t\tpg:group <https://ryk.dev/lv2/ryk#stereo_" << (input ? "in" : "out") << "> ;\n"
          << "\t\tlv2:designation pg:" << side;
    t << "\n\t]";
    return t.str();
}

// Joins the blocks in ascending port index: 0 and 1 for messages, 2 to 8 early parameters, 9
// latency, then audio, later parameters and meters. Separators follow each block up to latency and
// precede each one after the audio ports, so the list neither starts nor ends with a comma.
std::string ports(int channels)
{
    std::ostringstream t;
    for (int a = 0; a < 2; ++a)
        t << "[\n\t\ta lv2:" << (a == 0 ? "Input" : "Output") << "Port , atom:AtomPort ;\n"
          << "\t\tatom:bufferType atom:Sequence ;\n\t\tatom:supports patch:Message ;\n"
          << "\t\tlv2:designation lv2:control ;\n\t\tlv2:portProperty lv2:connectionOptional ;\n"
          << "\t\tlv2:index " << (a == 0 ? control_port : notify_port) << " ;\n"
          << "\t\tlv2:symbol \"" << (a == 0 ? "control" : "notify") << "\" ;\n"
          << "\t\tlv2:name \"" << (a == 0 ? "Control" : "Notify") << "\"\n\t] , ";
    for (int i = 0; i < early_parameters; ++i)
        t << parameter_port_text(i, channels) << " , ";
    // Latency has no row in the parameter table, so its port is written out by hand between the
    // two groups.
    t << "[\n\t\ta lv2:OutputPort , lv2:ControlPort ;\n\t\tlv2:index " << latency_port << " ;\n"
      << "\t\tlv2:symbol \"latency\" ;\n\t\tlv2:name \"Latency\" ;\n\t\tlv2:designation lv2:latency ;\n"
      << "\t\tlv2:portProperty lv2:reportsLatency , lv2:integer ;\n\t\tlv2:minimum 0 ;\n"
      << "\t\tlv2:maximum 1000 ;\n\t\tunits:unit units:frame\n\t] , ";
    // Mono takes ports 10 and 11; stereo takes 10 and 11 for input, 12 and 13 for output. The
    // order must agree with first_audio_port and the two ports per channel that parameter_port()
    // skips.
    if (channels == 1) {
        t << audio_port_text(first_audio_port, true, "in", "Input", nullptr) << " , "
          << audio_port_text(first_audio_port + 1, false, "out", "Output", nullptr);
    } else {
        t << audio_port_text(first_audio_port, true, "in_l", "Left input", "left") << " , "
          << audio_port_text(first_audio_port + 1, true, "in_r", "Right input", "right") << " , "
          << audio_port_text(first_audio_port + 2, false, "out_l", "Left output", "left") << " , "
          << audio_port_text(first_audio_port + 3, false, "out_r", "Right output", "right");
    }
    for (int i = early_parameters; i < processor::parameter_count; ++i)
        t << " , " << parameter_port_text(i, channels);
    for (int i = 0; i < processor::meter_count; ++i)
        t << " , " << meter_port_text(i, channels);
    return t.str();
}

// Replaces the first occurrence only. A missing marker throws, so a template that lost it stops
// the run instead of giving a plug-in without ports.
void replace(std::string& text, const std::string& marker, const std::string& with)
{
    const std::size_t at = text.find(marker);
    if (at == std::string::npos)
        throw std::runtime_error("the template has no " + marker);
    text.replace(at, marker.size(), with);
}

} // namespace

// Returns 2 for wrong usage and 1 when reading, filling or writing fails, so that a build step can
// stop on either.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: ryk_lv2_turtle TEMPLATE OUTPUT\n";
        return 2;
    }
    try {
        std::ifstream in(argv[1]);
        std::stringstream buffer;
        buffer << in.rdbuf();
        std::string text = buffer.str();
        // A failed open shows here. An empty template passes this test but is stopped by the first
        // replace().
        if (!in)
            throw std::runtime_error(std::string("cannot read ") + argv[1]);
        replace(text, "%PORTS_MONO%", ports(1));
        replace(text, "%PORTS_STEREO%", ports(2));
        // Opened only after both markers are filled, so a bad template leaves an existing output
        // file untouched.
        std::ofstream out(argv[2]);
        out << text;
        if (!out)
            throw std::runtime_error(std::string("cannot write ") + argv[2]);
    } catch (const std::exception& e) {
        std::cerr << "ryk_lv2_turtle: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

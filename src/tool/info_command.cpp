// `ryk info MODEL [--json]`: the library's description of a model file, as JSON exactly as
// ryk::describe() gives it, or as a tree for people: one line per figure, nested models indented
// under the model that holds them, and the sizes of a model that has them.
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <ryk/describe.h>

#include "tool/command.h"
#include "tool/messages.h"
#include "tool/model_file.h"

namespace ryk::tool {
namespace {

using nlohmann::json;

// Integers as integers, other numbers with six significant digits (48000, -18.5, 0.333333).
std::string number(const json& value)
{
    if (value.is_number_integer())
        return value.dump();
    std::ostringstream text;
    text << value.get<double>();
    return text.str();
}

std::string with_unit(const json& value, const std::string& unit, const std::string& when_null)
{
    return value.is_null() ? when_null : number(value) + " " + unit;
}

std::string samples(const json& value, const std::string& when_null = "")
{
    return with_unit(value, value == 1 ? "sample" : "samples", when_null);
}

std::string list(const json& values)
{
    std::string text;
    for (const json& v : values)
        text += (text.empty() ? "" : ", ") + number(v);
    return text;
}

class Tree {
  public:
    void line(int depth, const std::string& text) { lines += std::string(2 * depth, ' ') + text + "\n"; }
    void field(int depth, const std::string& name, const std::string& value)
    {
        constexpr std::size_t width = 26;
        line(depth, name + std::string(name.size() < width ? width - name.size() : 1, ' ') + value);
    }
    // Without the final newline: print_line adds it.
    std::string text() const { return lines.substr(0, lines.size() - 1); }

    void model(int depth, const json& d)
    {
        field(depth, "sample rate", with_unit(d["sample_rate"], "Hz", "not given (runs at the file's rate)"));
        field(depth, "channels", number(d["channels"]["input"]) + " in, " + number(d["channels"]["output"]) + " out");
        field(depth, "weights", number(d["weight_count"]));
        field(depth, "receptive field", samples(d["receptive_field"], "unbounded"));
        field(depth, "recurrent", d["recurrent"].get<bool>() ? "yes" : "no");
        field(depth, "warm-up", samples(d["warm_up_samples"]));
        field(depth, "latency", samples(d["latency"]));
        field(depth, "multiply-adds per sample", number(d["multiply_adds_per_sample"]));
        metadata(depth, d["metadata"]);
        for (const json& c : d["children"]) {
            const json& sub = c["model"];
            const std::string role = c["role"] == "submodel" ? "submodel up to size " + number(c["max_value"])
                                                             : c["role"].get<std::string>();
            line(depth, role + ": " + sub["architecture"].get<std::string>());
            model(depth + 1, sub);
        }
        forms(depth, d["forms"]);
    }

  private:
    void metadata(int depth, const json& m)
    {
        const auto entry = [&](const char* key, const char* name, const char* unit) {
            field(depth, name, m.contains(key) ? number(m[key]) + " " + unit : "not given");
        };
        entry("loudness", "loudness", "dB");
        entry("input_level_dbu", "input calibration level", "dBu");
        entry("output_level_dbu", "output calibration level", "dBu");
        for (const auto& [key, value] : m.items())
            if (key != "loudness" && key != "input_level_dbu" && key != "output_level_dbu")
                field(depth, key, value.dump());
    }

    void forms(int depth, const json& all)
    {
        if (all.empty())
            return;
        line(depth, "sizes:");
        for (const json& f : all) {
            const std::string form =
                f.contains("channels") ? "channels " + list(f["channels"]) : "submodel " + number(f["submodel"]);
            const std::string cost = f["multiply_adds_per_sample"].is_null()
                                         ? "cannot be built"
                                         : number(f["multiply_adds_per_sample"]) + " multiply-adds per sample";
            field(depth + 1, "from " + number(f["min_size"]),
                  form + "; " + cost + (f["active"].get<bool>() ? " (active)" : ""));
        }
    }

    std::string lines;
};

} // namespace

Runner add_info_command(CLI::App& app)
{
    auto path = std::make_shared<std::string>();
    auto as_json = std::make_shared<bool>(false);
    CLI::App* command = add_model_command(app, "info", "Describes a model file", *path);
    command->add_flag("--json", *as_json, "The description as JSON, as the library gives it");
    return [path, as_json] {
        const json description = describe(*load_model_file(*path, "info"));
        if (*as_json) {
            print_line(description.dump(2));
            return 0;
        }
        Tree tree;
        tree.line(0, *path + ": " + description["architecture"].get<std::string>());
        tree.model(1, description);
        print_line(tree.text());
        return 0;
    };
}

} // namespace ryk::tool

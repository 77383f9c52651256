// `ryk info MODEL... [--json] [--size S]`: the library's description of each model file, as JSON
// exactly as ryk::describe() gives it (an array of them for several files), or as a tree for people:
// one line per figure, nested models indented under the model that holds them, and the sizes of a
// model that has them. A file that fails is reported and the others are still described.
#include <memory>
#include <optional>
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
    // Kept apart from the stream below, which would turn an integer such as 1234567 into
    // 1.23457e+06.
    if (value.is_number_integer())
        return value.dump();
    std::ostringstream text;
    // A stream's default precision is the six digits wanted. get<double>() throws on a null, so a
    // figure that may be null has to be tested before it comes here.
    text << value.get<double>();
    return text.str();
}

// A null figure is replaced by `when_null` alone, with no unit after it.
std::string with_unit(const json& value, const std::string& unit, const std::string& when_null)
{
    return value.is_null() ? when_null : number(value) + " " + unit;
}

// A null compares unequal to 1, so the plural is picked and then dropped in favour of `when_null`.
// 1 gives "1 sample", 0 gives "0 samples".
std::string samples(const json& value, const std::string& when_null = "")
{
    return with_unit(value, value == 1 ? "sample" : "samples", when_null);
}

std::string list(const json& values)
{
    std::string text;
    // An empty `text` marks the first element, which gets no separator: [8, 16] becomes "8, 16",
    // and an empty array an empty string.
    for (const json& v : values)
        text += (text.empty() ? "" : ", ") + number(v);
    return text;
}

// Builds the indented text of one file's description in a single string. model() calls itself for
// nested models, one level deeper each time, and everything ends up in line(), which puts two
// spaces per level before the text.
class Tree {
  public:
    void line(int depth, const std::string& text) { lines += std::string(2 * depth, ' ') + text + "\n"; }
    void field(int depth, const std::string& name, const std::string& value)
    {
        // Values line up in a column 26 characters after the indent: "latency" gets 19 spaces
        // after it. A name of 26 characters or more still gets one space, which also keeps the
        // subtraction from wrapping below zero.
        constexpr std::size_t width = 26;
        line(depth, name + std::string(name.size() < width ? width - name.size() : 1, ' ') + value);
    }
    // Without the final newline: print_line adds it.
    std::string text() const { return lines.substr(0, lines.size() - 1); }

    // Appends the figures of `d`, then its children, then its sizes. The keys are read with [] on
    // a const json, which requires them to exist, so a key renamed in describe() has to be renamed
    // here as well.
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
            // "max_value" is read for a submodel only; a child in another role is headed by the
            // role itself, followed by its architecture.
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
        // Tests for the key before reading it, so an absent figure reads "not given" rather than
        // failing in number().
        const auto entry = [&](const char* key, const char* name, const char* unit) {
            field(depth, name, m.contains(key) ? number(m[key]) + " " + unit : "not given");
        };
        entry("loudness", "loudness", "dB");
        entry("input_level_dbu", "input calibration level", "dBu");
        entry("output_level_dbu", "output calibration level", "dBu");
        // Whatever else the metadata holds is shown as raw JSON, so strings keep their quotes. A
        // key given its own entry() above must be excluded here too, or it is printed twice.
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
            // A form is described either by its list of channels or by a submodel number, and the
            // presence of "channels" decides which is read.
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
    struct InfoOptions {
        std::vector<std::string> paths;
        bool as_json = false;
        std::optional<double> size;
    };
    // CLI11 keeps references to these fields and fills them during the parse, after this function
    // has returned. The shared pointer captured by the runner keeps them alive until then.
    auto options = std::make_shared<InfoOptions>();
    CLI::App* command = app.add_subcommand("info", "Describes model files");
    command->add_option("MODEL", options->paths, "Model files")->required();
    command->add_flag("--json", options->as_json, "The description as JSON, as the library gives it");
    add_size_option(command, options->size);
    return [options] {
        int status = 0;
        json all = json::array();
        std::vector<std::string> trees;
        for (const std::string& path : options->paths) {
            json description;
            try {
                // The loaded model is a temporary that lives to the end of this statement, so it
                // is still there while its description is turned into text and parsed.
                description = json::parse(describe(*load_model_file(path, "info", options->size)).text());
            } catch (const std::exception& e) {
                error_line(std::string("ryk info: ") + e.what());
                // Nothing sets this back to 0, so one bad file makes the exit status 1 even when
                // later files succeed.
                status = 1;
                continue;
            }
            if (options->as_json) {
                all.push_back(description);
                continue;
            }
            Tree tree;
            tree.line(0, path + ": " + description["architecture"].get<std::string>());
            tree.model(1, description);
            trees.push_back(tree.text());
        }
        // The shape follows the number of files asked for, not the number that loaded: two paths
        // with one failure still give an array, of one element. When every file failed nothing is
        // printed.
        if (options->as_json && !all.empty())
            print_line((options->paths.size() == 1 ? all[0] : all).dump(2));
        // Trees are printed after the last file has been handled, with a blank line between them.
        // With --json the vector is empty and the loop does nothing.
        for (std::size_t k = 0; k < trees.size(); ++k)
            print_line((k > 0 ? "\n" : "") + trees[k]);
        return status;
    };
}

} // namespace ryk::tool

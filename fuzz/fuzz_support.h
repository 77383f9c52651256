// What the fuzz targets share: a private temporary folder for the files that the program reads and
// writes (never the source tree) and a silenced std::cerr (the program reports every refusal there,
// millions of times in a run).
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <streambuf>
#include <string>

namespace ryk::fuzz {

class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline void silence_stderr()
{
    static NullBuffer null_buffer;
    std::cerr.rdbuf(&null_buffer);
}

// A folder of its own under the system's temporary folder, removed when the process ends normally.
inline const std::filesystem::path& temp_dir()
{
    struct Folder {
        std::filesystem::path path;
        Folder()
        {
            std::string pattern = (std::filesystem::temp_directory_path() / "ryk_fuzz_XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr)
                std::abort();
            path = pattern;
        }
        ~Folder()
        {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static Folder folder;
    return folder.path;
}

inline std::string temp_file(const char* name)
{
    return (temp_dir() / name).string();
}

inline void write_file(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out)
        std::abort();
}

} // namespace ryk::fuzz

// The test's files: a temporary directory and whole-file reads and writes.
// Portable, for the Windows host's tests too.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "support/run_tool.h"

#ifndef _WIN32
#include <cstdlib>
#endif

namespace tool {

TempDir::TempDir(const std::string& in)
{
    std::filesystem::path base = in.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(in);
#ifdef _WIN32
    std::random_device seed;
    for (int attempt = 0; attempt < 100 && path.empty(); attempt++) {
        std::filesystem::path dir = base / ("plomek-test-" + std::to_string(seed()));
        std::error_code ec;
        if (std::filesystem::create_directory(dir, ec))
            path = dir.generic_string();
    }
    if (path.empty())
        throw std::runtime_error("temporary directory");
#else
    std::string templ = (base / "plomek-test-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    path = templ;
#endif
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const ser::Bytes& bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("write " + path);
}

ser::Bytes read_file(const std::string& path)
{
    // In one read: byte by byte, a disk image of megabytes costs seconds in
    // the sanitizer's build.
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    if (!f)
        return {};
    std::streamoff size = f.tellg();
    ser::Bytes bytes(size > 0 ? static_cast<size_t>(size) : 0);
    f.seekg(0);
    if (!bytes.empty() && !f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        bytes.resize(static_cast<size_t>(f.gcount()));
    return bytes;
}

}  // namespace tool

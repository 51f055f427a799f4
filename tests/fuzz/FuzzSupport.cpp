/*
 * Makes scratch folders that are removed at normal exit, expands the repeat escape in fuzz inputs,
 * and reads and writes whole files.
 */
#include "FuzzCheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace fuzzsupport {

namespace {

// Never destroyed: the exit handler that removes the folders runs after static destructors.
std::vector<std::string>& ScratchDirs() {
    static auto* dirs = new std::vector<std::string>;
    return *dirs;
}

void RemoveScratchDirs() {
    std::error_code ec;
    for (auto const& dir : ScratchDirs())
        std::filesystem::remove_all(dir, ec);
}

} // namespace

std::string MakeScratchDir(const char* tag) {
    // Uses /dev/shm when writable, else /tmp.
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/velmora-fuzz-" + tag + "-XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FUZZ_CHECK(mkdtemp(name.data()) != nullptr, "mkdtemp %s", tmpl.c_str());
    static std::once_flag once;
    // The exit handler is registered on the first folder made, and it removes every folder listed
    // by then.
    std::call_once(once, [] { std::atexit(RemoveScratchDirs); });
    ScratchDirs().push_back(name.data());
    return name.data();
}

std::string ExpandRepeats(std::string_view input, std::size_t most) {
    std::string out;
    for (std::size_t i = 0; i < input.size() && out.size() < most; ++i) {
        char const c = input[i];
        // A trailing 0xFF with no count byte after it is kept as it is.
        if (c != '\xff' || i + 1 == input.size()) {
            out.push_back(c);
            continue;
        }
        auto const n = static_cast<unsigned char>(input[++i]);
        if (n == 0)
            out.push_back(c);
        else if (!out.empty())
            out.append(std::min<std::size_t>(n * 512u, most - out.size()), out.back());
    }
    return out;
}

void WriteWhole(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    FUZZ_CHECK(out.good(), "writing %s", path.c_str());
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace fuzzsupport

// The entry point of a fuzz target in an ordinary build: runs the target once on every file
// named (or every file inside a folder named), so the committed seeds and any input that once
// broke a decoder run with the rest of the tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void runOne(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t inputs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path named(argv[i]);
        if (std::filesystem::is_directory(named)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(named)) {
                if (entry.is_regular_file()) {
                    runOne(entry.path());
                    ++inputs;
                }
            }
        } else {
            runOne(named);
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::cerr << "no inputs: name seed files or folders\n";
        return 1;
    }
    std::cout << inputs << " inputs ran\n";
    return 0;
}

// Identifiers from getrandom(2).
#include "tools/drive-emulator/Random.h"

#include <sys/random.h>

#include <stdexcept>
#include <vector>

namespace tarnwick::emulator {

namespace {

std::vector<unsigned char> randomBytes(size_t n) {
    std::vector<unsigned char> buf(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buf.data() + got, n - got, 0);
        if (r < 0) {
            throw std::runtime_error("getrandom failed");
        }
        got += static_cast<size_t>(r);
    }
    return buf;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace

std::string randomHex(size_t bytes) {
    return hex(randomBytes(bytes));
}

std::string randomUUID() {
    auto b = randomBytes(16);
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    const std::string h = hex(b);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
           "-" + h.substr(20);
}

}  // namespace tarnwick::emulator

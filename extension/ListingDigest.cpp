// The listing digest. The one file that speaks to OpenSSL's digest interface.
#include "extension/ListingDigest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "platform/Text.h"

namespace tarnwick::extension {

std::string listingLine(std::initializer_list<std::string_view> fields) {
    std::string line;
    bool first = true;
    for (const auto field : fields) {
        if (!first) {
            line += '|';
        }
        first = false;
        for (const char c : field) {
            switch (c) {
                case '\\':
                    line += "\\\\";
                    break;
                case '|':
                    line += "\\|";
                    break;
                case '\n':
                    line += "\\n";
                    break;
                default:
                    line += c;
            }
        }
    }
    return line;
}

std::string listingDigest(std::vector<std::string> lines) {
    // Sorting the NFC forms by bytes is sorting by Unicode scalar values.
    std::vector<std::pair<std::string, const std::string*>> keyed;
    keyed.reserve(lines.size());
    for (const auto& line : lines) {
        keyed.emplace_back(platform::nfc(line), &line);
    }
    // Canonically equal lines go by their bytes, so that the device's order never shows.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 unavailable");
    }
    for (const auto& [nfc, line] : keyed) {
        EVP_DigestUpdate(ctx.get(), line->data(), line->size());
        EVP_DigestUpdate(ctx.get(), "\n", 1);
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx.get(), out, &length);
    return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace tarnwick::extension

// The listing keys: lower-cased, NFC, as Unicode scalars.
#include "app/guithread/ListingOrder.h"

namespace tarnwick::app {

QList<uint> listingKey(const QString& name) {
    return name.toLower().normalized(QString::NormalizationForm_C).toUcs4();
}

// Names of ASCII and Latin-1 letters (most names in Western languages) are lower-cased here byte
// by byte: each such character is already in NFC, none composes with a neighbour of the same
// range, and the lower case of an upper-case Latin-1 letter is the Latin-1 letter 0x20 above it.
// Anything else, a combining mark included, takes the full way through QString.
void appendListingKeyBytes(std::string& out, std::string_view utf8) {
    const std::size_t start = out.size();
    out.append(utf8);
    for (std::size_t i = start; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z') {
                out[i] = static_cast<char>(c - 'A' + 'a');
            }
            continue;
        }
        const auto next = i + 1 < out.size() ? static_cast<unsigned char>(out[i + 1]) : 0;
        if ((c == 0xC2 || c == 0xC3) && next >= 0x80 && next <= 0xBF) {
            // U+00C0..U+00DE but U+00D7 (the multiplication sign) are the upper-case letters.
            if (c == 0xC3 && next <= 0x9E && next != 0x97) {
                out[i + 1] = static_cast<char>(next + 0x20);
            }
            ++i;
            continue;
        }
        out.resize(start);
        const QString name = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
        out += name.toLower().normalized(QString::NormalizationForm_C).toStdString();
        return;
    }
}

std::string listingKeyBytes(std::string_view utf8) {
    std::string key;
    key.reserve(utf8.size());
    appendListingKeyBytes(key, utf8);
    return key;
}

QList<uint> folderFirstKey(bool isDir, const QString& name) {
    QList<uint> key = listingKey(name);
    key.prepend(isDir ? uint(u'0') : uint(u'1'));
    return key;
}

void appendFolderFirstKeyBytes(std::string& out, bool isDir, std::string_view utf8) {
    out += isDir ? '0' : '1';
    appendListingKeyBytes(out, utf8);
}

std::string folderFirstKeyBytes(bool isDir, std::string_view utf8) {
    std::string key;
    key.reserve(1 + utf8.size());
    appendFolderFirstKeyBytes(key, isDir, utf8);
    return key;
}

}  // namespace tarnwick::app

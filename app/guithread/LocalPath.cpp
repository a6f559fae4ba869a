// Local paths to and from lossless text and file URLs.
#include "app/guithread/LocalPath.h"

#include <QByteArray>
#include <string>
#include <string_view>

#include "platform/PercentEncoding.h"
#include "platform/Text.h"

namespace tarnwick::app {
namespace {

// Carries path bytes through QString and QUrl and back without loss. pathText turns each byte it
// cannot decode into a lone low surrogate, and pathFromText turns those back into single bytes.
// localFileUrl and localPathOf are the matching pair for URLs, with percent-encoding as the
// carrier. shownPathText goes one way only: once a byte has become U+FFFD, the path cannot be
// recovered from the text.
constexpr char16_t escapedByteBase = 0xDC00;

// The length of the UTF-8 sequence a lead byte starts; 0 for a byte no sequence starts with.
std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 could only start overlong forms, so they end at 0 like the continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

}  // namespace

QString pathText(const std::filesystem::path& path) {
    const std::string& bytes = path.native();
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size()));
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t length = sequenceLength(static_cast<unsigned char>(bytes[i]));
        const std::string_view sequence = std::string_view(bytes).substr(i, length);
        if (length != 0 && sequence.size() == length && platform::isValidUTF8(sequence)) {
            text += QString::fromUtf8(sequence.data(), static_cast<qsizetype>(length));
            i += length;
        } else {
            // Only one byte is consumed, so decoding resumes right after it: the bytes 61 E9 62
            // become U+0061 U+DCE9 U+0062.
            text += QChar(char16_t(escapedByteBase + static_cast<unsigned char>(bytes[i])));
            ++i;
        }
    }
    return text;
}

std::filesystem::path pathFromText(const QString& text) {
    std::string bytes;
    QString run;
    const auto flush = [&] {
        bytes += run.toStdString();
        run.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A proper pair is taken whole, as its low half may lie in the escape range: U+1F480 is
        // D83D DC80.
        if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            run += c;
            run += text[++i];
        } else if (c.unicode() >= escapedByteBase + 0x80 && c.unicode() <= escapedByteBase + 0xFF) {
            // Text collected so far must be written before the raw byte to keep the order.
            flush();
            bytes += static_cast<char>(c.unicode() - escapedByteBase);
        } else {
            run += c;
        }
    }
    flush();
    return bytes;
}

std::filesystem::path normalLocalPath(const std::filesystem::path& path) {
    std::string text = path.lexically_normal().native();
    // lexically_normal turns "/a/b/.." into "/a/", so the slash is stripped afterwards.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

QString shownPathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.native());
}

QUrl localFileUrl(const std::filesystem::path& path) {
    if (platform::isValidUTF8(path.native())) {
        return QUrl::fromLocalFile(QString::fromStdString(path.native()));
    }
    // QUrl keeps a percent-encoded byte that is not UTF-8 as it is, encoded.
    return QUrl::fromEncoded(
        QByteArray::fromStdString("file://" + platform::percentEncode(path.native(), "/")));
}

std::filesystem::path localPathOf(const QUrl& url) {
    if (!url.isLocalFile()) {
        return {};
    }
    // The fully encoded path is plain ASCII, so toLatin1 loses nothing.
    return QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()).toStdString();
}

}  // namespace tarnwick::app

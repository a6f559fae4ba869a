// Local paths in the models, byte for byte: a file name that is not valid UTF-8 keeps its bytes
// in the row keys and file URLs the views pass around, instead of turning into U+FFFD.
#pragma once

#include <QString>
#include <QUrl>
#include <filesystem>

namespace tarnwick::app {

// The path as text that converts back to the same bytes: valid UTF-8 as its characters, each
// other byte b as the lone code unit U+DC00 + b (which valid UTF-8 never yields). For a valid
// UTF-8 path it is the plain text of the path.
QString pathText(const std::filesystem::path& path);
// The bytes pathText was made from; other text as its UTF-8.
std::filesystem::path pathFromText(const QString& text);
// The path with "." and ".." resolved and without a trailing "/" (the root stays "/"; an empty
// path becomes "/").
std::filesystem::path normalLocalPath(const std::filesystem::path& path);

// The text to show for a path or a name: invalid bytes as U+FFFD.
QString shownPathText(const std::filesystem::path& path);

// A file URL naming exactly these bytes: QUrl::fromLocalFile's for a valid UTF-8 path, else each
// byte outside the unreserved ones and "/" percent-encoded, as a file manager puts a name that is
// not UTF-8 in a drag's URL list.
QUrl localFileUrl(const std::filesystem::path& path);
// The bytes a local file URL's path names, percent-decoded as bytes; empty for a URL that is not
// a local file.
std::filesystem::path localPathOf(const QUrl& url);

}  // namespace tarnwick::app

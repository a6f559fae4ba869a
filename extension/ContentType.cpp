// A small table of the types files on a storage device commonly have.
#include "extension/ContentType.h"

#include <map>
#include <string_view>

#include "platform/Text.h"
#include "platform/fileprovider/Item.h"

namespace tarnwick::extension {

// Looks a file extension up in a fixed table and falls back to the generic data type. The table is
// built once, on the first call, and not changed afterwards. The extension is expected without its
// dot: "jpg" finds image/jpeg, while ".jpg" matches no key and gets the generic type.
std::string contentTypeForExtension(const std::optional<std::string>& fileExtension) {
    // Keys must be lower case, since the lookup lowers the extension first; a key such as "PDF"
    // would never match. Keys and values are views of string literals, which live as long as the
    // program.
    static const std::map<std::string_view, std::string_view> types = {
        {"7z", "application/x-7z-compressed"},
        {"avi", "video/x-msvideo"},
        {"bmp", "image/bmp"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"flac", "audio/flac"},
        {"gif", "image/gif"},
        {"gz", "application/gzip"},
        {"heic", "image/heic"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"json", "application/json"},
        {"md", "text/markdown"},
        {"mkv", "video/x-matroska"},
        {"mov", "video/quicktime"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"odt", "application/vnd.oasis.opendocument.text"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"txt", "text/plain"},
        {"wav", "audio/wav"},
        {"webp", "image/webp"},
        {"xls", "application/vnd.ms-excel"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"xml", "application/xml"},
        {"zip", "application/zip"},
    };
    if (!fileExtension || fileExtension->empty()) {
        return std::string(fileprovider::dataContentType);
    }
    // For example "JPG" becomes "jpg" and gives image/jpeg.
    auto it = types.find(platform::asciiLowercased(*fileExtension));
    return std::string(it == types.end() ? fileprovider::dataContentType : it->second);
}

}  // namespace tarnwick::extension

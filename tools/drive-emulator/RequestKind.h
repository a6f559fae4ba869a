// The kinds of request the emulator tells apart, under the names its control API and request log
// use. Shared with the tests' fixture, so that a test names a kind by this enum and a typo cannot
// compile.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace tarnwick::emulator {

enum class RequestKind {
    login,
    drives,
    stat,
    list,
    trashList,
    mkdir,
    remove,
    move,
    copy,
    restore,
    trashDelete,
    trashEmpty,
    tusOptions,
    tusCreate,
    tusHead,
    tusPatch,
    download,
    unknown,  // no endpoint of the Drive service
};

inline constexpr std::array<std::pair<RequestKind, std::string_view>, 18> kRequestKindNames = {{
    {RequestKind::login, "login"},
    {RequestKind::drives, "drives"},
    {RequestKind::stat, "stat"},
    {RequestKind::list, "list"},
    {RequestKind::trashList, "trash-list"},
    {RequestKind::mkdir, "mkdir"},
    {RequestKind::remove, "delete"},
    {RequestKind::move, "move"},
    {RequestKind::copy, "copy"},
    {RequestKind::restore, "restore"},
    {RequestKind::trashDelete, "trash-delete"},
    {RequestKind::trashEmpty, "trash-empty"},
    {RequestKind::tusOptions, "tus-options"},
    {RequestKind::tusCreate, "tus-create"},
    {RequestKind::tusHead, "tus-head"},
    {RequestKind::tusPatch, "tus-patch"},
    {RequestKind::download, "download"},
    {RequestKind::unknown, "unknown"},
}};

// The name on the wire ("trash-list", "tus-patch", ...).
constexpr std::string_view kindName(RequestKind kind) {
    for (const auto& [k, name] : kRequestKindNames) {
        if (k == kind) {
            return name;
        }
    }
    return "unknown";
}

// The kind of that name; none for a name no kind has.
constexpr std::optional<RequestKind> kindNamed(std::string_view name) {
    for (const auto& [k, n] : kRequestKindNames) {
        if (n == name) {
            return k;
        }
    }
    return std::nullopt;
}

}  // namespace tarnwick::emulator

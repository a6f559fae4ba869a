// The one ordering rule of every listing the panes show (shares, device folders, the Recycle Bin,
// the left-pane sources): keys lower-cased, canonically normalised, compared by Unicode scalar.
#pragma once

#include <QList>
#include <QString>
#include <algorithm>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::app {

// The comparable form of a key: full Unicode lower-casing, NFC, as UCS-4 scalars. A plain QString
// comparison would order by UTF-16 units, which puts supplementary characters before U+E000..FFFF.
QList<uint> listingKey(const QString& name);

// The same key as UTF-8 bytes, whose byte order is the order of the scalars: cheaper to make and
// to compare, and an ASCII name (most names) is only lower-cased.
std::string listingKeyBytes(std::string_view utf8);
// The same, appended to `out`.
void appendListingKeyBytes(std::string& out, std::string_view utf8);

// Folders first ("0" before "1"), then by lower-cased name.
QList<uint> folderFirstKey(bool isDir, const QString& name);

// The same order as folderFirstKey, as UTF-8 bytes led by "0" or "1" (see listingKeyBytes).
std::string folderFirstKeyBytes(bool isDir, std::string_view utf8);
void appendFolderFirstKeyBytes(std::string& out, bool isDir, std::string_view utf8);

// Moves items into the places `order` gives, where they lie: order[i] is the item that belongs at
// i. `order` is used up.
template <class T>
void moveIntoOrder(std::vector<T>& items, std::vector<std::size_t>& order) {
    // Follow each cycle of the permutation once, marking the places filled.
    constexpr std::size_t filled = static_cast<std::size_t>(-1);
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (order[start] == filled || order[start] == start) {
            continue;
        }
        T held = std::move(items[start]);
        std::size_t at = start;
        while (order[at] != start) {
            const std::size_t from = order[at];
            items[at] = std::move(items[from]);
            order[at] = filled;
            at = from;
        }
        items[at] = std::move(held);
        order[at] = filled;
    }
}

// Stable sort by key: equal keys keep the order in which the source listed them. The items are
// moved into place where they lie, so a long listing is never held twice.
template <class T, class KeyFn>
void sortByKey(std::vector<T>& items, KeyFn keyOf) {
    using Key = decltype(keyOf(items.front()));
    std::vector<std::size_t> order(items.size());
    {
        std::vector<Key> keys;
        keys.reserve(items.size());
        for (const auto& item : items) {
            keys.push_back(keyOf(item));
        }
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }
    moveIntoOrder(items, order);
}

// The same for byte keys that appendKey(out, item) appends to a string: the keys of all items lie
// in one buffer instead of one string each.
template <class T, class AppendKey>
void sortByByteKey(std::vector<T>& items, AppendKey appendKey) {
    std::vector<std::size_t> order(items.size());
    {
        std::string buffer;
        std::vector<std::size_t> ends;
        ends.reserve(items.size());
        for (const auto& item : items) {
            appendKey(buffer, item);
            ends.push_back(buffer.size());
        }
        const auto key = [&](std::size_t i) {
            const std::size_t begin = i == 0 ? 0 : ends[i - 1];
            return std::string_view(buffer).substr(begin, ends[i] - begin);
        };
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
    }
    moveIntoOrder(items, order);
}

}  // namespace tarnwick::app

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

// Folders first ("0" before "1"), then by lower-cased name.
QList<uint> folderFirstKey(bool isDir, const QString& name);

// Stable sort by key: equal keys keep the order in which the source listed them.
template <class T, class KeyFn>
void sortByKey(std::vector<T>& items, KeyFn keyOf) {
    std::vector<QList<uint>> keys;
    keys.reserve(items.size());
    for (const auto& item : items) {
        keys.push_back(keyOf(item));
    }
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (std::size_t i : order) {
        sorted.push_back(std::move(items[i]));
    }
    items = std::move(sorted);
}

}  // namespace tarnwick::app

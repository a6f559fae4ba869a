// Keys of the row order: the listing key of the name (one rule for every listing), the size, and
// the date in milliseconds with the earliest possible value for a row without one.
#include "app/window/chrome/RowOrder.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include "app/guithread/ListingOrder.h"
#include "platform/InternetDate.h"

namespace tarnwick::app::window {
namespace {

// LeftRow and DriveNode go through one set of templates, with the dateKey and nameKey overloads
// hiding how each type stores its fields. For a whole list, sortedRows picks the key by sort field
// and orderBy sorts positions, leaving the rows where they are. For a single pair, precedesRow
// applies the same folder and key rules but builds its keys on the spot, so a change to the rules
// has to be made in both paths.
constexpr std::int64_t distantPast = std::numeric_limits<std::int64_t>::min();

std::int64_t dateKey(const LeftRow& row) {
    return row.modified && row.modified->isValid() ? row.modified->toMSecsSinceEpoch()
                                                   : distantPast;
}

std::int64_t dateKey(const kit::DriveNode& node) {
    // An empty time string counts as no date, and so does text the parser gives no value for; such
    // nodes come first among their kind when ascending and last when descending.
    if (!node.modifyTime || node.modifyTime->empty()) {
        return distantPast;
    }
    return platform::parseInternetDateTime(*node.modifyTime).value_or(distantPast);
}

std::string nameKey(const LeftRow& row) {
    return listingKeyBytes(row.name.toStdString());
}

std::string nameKey(const kit::DriveNode& node) {
    return listingKeyBytes(node.name);
}

template <class Key>
bool ordered(const Key& a, const Key& b, bool ascending) {
    // Descending swaps the operands instead of negating the result, because equal keys must give
    // false both ways: sizes 5 and 5 tie, whereas a negated test would put each before the other
    // and break the sort.
    return ascending ? a < b : b < a;
}

template <class Row>
bool precedesRow(const Row& a, const Row& b, SortState sort) {
    if (a.isDir != b.isDir) {
        return a.isDir;
    }
    switch (sort.field) {
        case SortField::name:
            return ordered(nameKey(a), nameKey(b), sort.ascending);
        case SortField::size:
            return ordered(a.size, b.size, sort.ascending);
        case SortField::date:
            return ordered(dateKey(a), dateKey(b), sort.ascending);
    }
    return false;
}

// Sorts positions by (folder flag, key) with the keys computed once per row.
template <class Row, class KeyFn>
std::vector<std::uint32_t> orderBy(const std::vector<Row>& rows, bool ascending, KeyFn keyOf) {
    using Key = decltype(keyOf(rows.front()));
    std::vector<Key> keys;
    keys.reserve(rows.size());
    for (const Row& row : rows) {
        keys.push_back(keyOf(row));
    }
    std::vector<std::uint32_t> order(rows.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        // The direction plays no part here, so folders stay on top in a descending sort too. Keys
        // are looked up by row position and stay put while `order` is rearranged.
        if (rows[a].isDir != rows[b].isDir) {
            return rows[a].isDir;
        }
        return ordered(keys[a], keys[b], ascending);
    });
    return order;
}

template <class Row>
std::vector<std::uint32_t> sortedRows(const std::vector<Row>& rows, SortState sort) {
    if (rows.empty()) {
        return {};
    }
    switch (sort.field) {
        case SortField::name:
            return orderBy(rows, sort.ascending, [](const Row& r) { return nameKey(r); });
        case SortField::size:
            return orderBy(rows, sort.ascending, [](const Row& r) { return r.size; });
        case SortField::date:
            return orderBy(rows, sort.ascending, [](const Row& r) { return dateKey(r); });
    }
    return {};
}

}  // namespace

bool precedes(const LeftRow& a, const LeftRow& b, SortState sort) {
    return precedesRow(a, b, sort);
}

bool precedes(const kit::DriveNode& a, const kit::DriveNode& b, SortState sort) {
    return precedesRow(a, b, sort);
}

std::vector<std::uint32_t> sortedOrder(const std::vector<LeftRow>& rows, SortState sort) {
    return sortedRows(rows, sort);
}

std::vector<std::uint32_t> sortedOrder(const std::vector<kit::DriveNode>& nodes, SortState sort) {
    return sortedRows(nodes, sort);
}

SortState clickColumn(SortState sort, SortField column) {
    // From name ascending, a click on name gives name descending; a click on size gives size
    // ascending, whatever the direction was.
    if (sort.field == column) {
        return {column, !sort.ascending};
    }
    return {column, true};
}

GridColumns gridColumns(int availableWidth) {
    // The last column has no gap after it, so one spacing is added to the width before dividing:
    // 500 gives 508 / 124 = 4 columns.
    const int count = std::max(1, (availableWidth + GridColumns::spacing) /
                                      (GridColumns::minimumWidth + GridColumns::spacing));
    // With 4 columns in 500 pixels, three gaps leave 476, so each is 119 wide. The minimum matters
    // when even one column does not fit: a width of 100 still yields 116.
    const int width = std::max(GridColumns::minimumWidth,
                               (availableWidth - GridColumns::spacing * (count - 1)) / count);
    return {count, width};
}

}  // namespace tarnwick::app::window

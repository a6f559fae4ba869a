// The order the panes show their rows in: by name, size or date, ascending or descending, folders
// always first, ties kept in the order the source listed them. Also the column-header clicks that
// change the order, and the columns of the icon grid.
#pragma once

#include <cstdint>
#include <vector>

#include "app/leftpane/LeftRow.h"
#include "kit/DriveNode.h"

namespace tarnwick::app::window {

enum class SortField { name, size, date };

struct SortState {
    SortField field = SortField::name;
    bool ascending = true;
    bool operator==(const SortState&) const = default;
};

// True when `a` is shown before `b`; false for rows that tie.
bool precedes(const LeftRow& a, const LeftRow& b, SortState sort);
bool precedes(const kit::DriveNode& a, const kit::DriveNode& b, SortState sort);

// The positions of the rows in the order shown: a stable sort by precedes, with each row's keys
// (lower-cased name, date) worked out once rather than at every comparison.
std::vector<std::uint32_t> sortedOrder(const std::vector<LeftRow>& rows, SortState sort);
std::vector<std::uint32_t> sortedOrder(const std::vector<kit::DriveNode>& nodes, SortState sort);

// A click on a column title: the sorted column flips its direction, another column sorts
// ascending.
SortState clickColumn(SortState sort, SortField column);

// The icon grid: as many columns of at least 116 pixels, 8 apart, as the width holds (at least
// one), sharing the width evenly.
struct GridColumns {
    static constexpr int minimumWidth = 116;
    static constexpr int spacing = 8;
    int count = 1;
    int width = minimumWidth;
    bool operator==(const GridColumns&) const = default;
};
GridColumns gridColumns(int availableWidth);

}  // namespace tarnwick::app::window

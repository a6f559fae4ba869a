// Rows and cells are painted by one delegate, as a FileRow in the list (icon, name, size and date
// columns lined up with the column header) or a GridCell in the grid (a large icon over at most
// two lines of name).
#include "app/window/main/FileListView.h"

#include <QApplication>
#include <QDrag>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextLayout>

#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/RowOrder.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {
namespace {

constexpr int rowPadX = 10, iconFrame = 18, rowIcon = 16, gap = 8;
constexpr int detailWidth = 78, dateWidth = 120;
constexpr int cellWidth = 104 + 8, cellHeight = 96 + 8, cellIcon = 40, cellIconFrame = 46;

QColor withAlpha(QColor color, float alpha) {
    color.setAlphaF(alpha);
    return color;
}

// The name cut to two lines, the second ending in an ellipsis when more remains.
QStringList twoLines(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QStringList lines;
    QTextLine first = layout.createLine();
    if (!first.isValid()) {
        layout.endLayout();
        return lines;
    }
    first.setLineWidth(width);
    lines << text.mid(first.textStart(), first.textLength());
    const int rest = first.textStart() + first.textLength();
    layout.endLayout();
    if (rest < text.size()) {
        lines << QFontMetrics(font).elidedText(text.mid(rest), Qt::ElideRight, width);
    }
    return lines;
}

QColor iconColourOf(const FileItem& item) {
    return item.isDir ? Color::accent() : tone::secondary();
}

// One row of the list: the icon, then the name, the size and the date in columns.
struct FileRow {
    static void paint(QPainter& painter, const QStyleOptionViewItem& option, const FileItem& item,
                      bool selected) {
        const QRect r = option.rect;
        if (selected) {
            painter.fillRect(r, withAlpha(Color::accent(), 0.25f));
        }
        const QPixmap icon = symbols::pixmap(item.icon, rowIcon, iconColourOf(item),
                                             painter.device()->devicePixelRatioF());
        painter.drawPixmap(r.left() + rowPadX + (iconFrame - rowIcon) / 2,
                           r.top() + (r.height() - rowIcon) / 2, icon);
        const int dateLeft = r.right() - rowPadX - dateWidth + 1;
        const QFont caption = type::caption(option.font);
        const RowTexts texts =
            listRowTexts(r, item, option.fontMetrics, QFontMetrics(caption, painter.device()));
        painter.setPen(tone::primary());
        painter.setFont(option.font);
        painter.drawText(texts.name, Qt::AlignVCenter | Qt::AlignLeft, texts.nameText);
        painter.setFont(caption);
        painter.setPen(tone::secondary());
        painter.drawText(texts.detail, Qt::AlignVCenter | Qt::AlignRight, texts.detailText);
        painter.drawText(QRect(dateLeft, r.top(), dateWidth, r.height()),
                         Qt::AlignVCenter | Qt::AlignRight,
                         painter.fontMetrics().elidedText(item.date, Qt::ElideRight, dateWidth));
    }
};

// One cell of the grid: a large icon over at most two lines of name, centred in its place.
struct GridCell {
    static void paint(QPainter& painter, const QStyleOptionViewItem& option, const FileItem& item,
                      bool selected) {
        const QRect box(option.rect.left() + (option.rect.width() - cellWidth) / 2,
                        option.rect.top() + (option.rect.height() - cellHeight) / 2, cellWidth,
                        cellHeight);
        if (selected) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(Color::accent(), 0.22f));
            painter.drawRoundedRect(box, 8, 8);
        }
        const QRect frame = box.adjusted(4, 4, -4, -4);
        const QPixmap icon = symbols::pixmap(item.icon, cellIcon, iconColourOf(item),
                                             painter.device()->devicePixelRatioF());
        painter.drawPixmap(frame.left() + (frame.width() - cellIcon) / 2,
                           frame.top() + (cellIconFrame - cellIcon) / 2, icon);
        const QFont caption = type::caption(option.font);
        painter.setFont(caption);
        painter.setPen(tone::primary());
        const int lineHeight = QFontMetrics(caption).height();
        int y = frame.top() + cellIconFrame + 6;
        for (const QString& line : twoLines(item.name, caption, frame.width())) {
            painter.drawText(QRect(frame.left(), y, frame.width(), lineHeight),
                             Qt::AlignHCenter | Qt::AlignTop, line);
            y += lineHeight;
        }
    }
};

class FileItemDelegate : public QStyledItemDelegate {
public:
    FileItemDelegate(FileListView& view, FileItemsModel& model)
        : QStyledItemDelegate(&view), view_(view), model_(model) {}

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        if (view_.mode() == FileViewMode::icon) {
            return {cellWidth, cellHeight};
        }
        return {option.rect.width(), std::max(option.fontMetrics.height(), iconFrame) + 7};
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        const FileItem item = model_.item(index.row());
        const bool selected = model_.selectedKey() == item.key;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (view_.mode() == FileViewMode::list) {
            FileRow::paint(*painter, option, item, selected);
        } else {
            GridCell::paint(*painter, option, item, selected);
        }
        painter->restore();
    }

private:
    FileListView& view_;
    FileItemsModel& model_;
};

}  // namespace

RowTexts listRowTexts(const QRect& r, const FileItem& item, const QFontMetrics& nameFont,
                      const QFontMetrics& captionFont) {
    const int dateLeft = r.right() - rowPadX - dateWidth + 1;
    const int detailRight = dateLeft - gap;
    const int nameLeft = r.left() + rowPadX + iconFrame + gap;
    int detail = detailWidth;
    const int nameRoom = detailRight - detail - gap - nameLeft;
    // One pixel spare: eliding measures a little wider than the advance.
    const int detailNeeded = captionFont.horizontalAdvance(item.detail) + 1;
    if (detailNeeded > detail) {
        // The name keeps its own width, or half its room when it is longer than that.
        const int nameKept = std::min(nameFont.horizontalAdvance(item.name) + 1, nameRoom / 2);
        detail += std::clamp(nameRoom - nameKept, 0, detailNeeded - detail);
    }
    RowTexts texts;
    texts.detail = QRect(detailRight - detail, r.top(), detail, r.height());
    texts.name =
        QRect(nameLeft, r.top(), std::max(0, texts.detail.left() - gap - nameLeft), r.height());
    texts.nameText = nameFont.elidedText(item.name, Qt::ElideRight, texts.name.width());
    texts.detailText = captionFont.elidedText(item.detail, Qt::ElideRight, detail);
    return texts;
}

// ---- FileItemsModel ----------------------------------------------------------------------------

void FileItemsModel::reset(int count, Provider provider) {
    beginResetModel();
    count_ = count;
    provider_ = std::move(provider);
    endResetModel();
}

int FileItemsModel::rowOfKey(const QString& key) const {
    for (int i = 0; i < count_; ++i) {
        if (item(i).key == key) {
            return i;
        }
    }
    return -1;
}

void FileItemsModel::setSelectedKey(const std::optional<QString>& key) {
    if (selectedKey_ != key) {
        selectedKey_ = key;
        emit selectionPainted();
    }
}

int FileItemsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count_;
}

QVariant FileItemsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count_) {
        return {};
    }
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole) {
        return item(index.row()).name;
    }
    return {};
}

// ---- FileListView ------------------------------------------------------------------------------

FileListView::FileListView(QWidget* parent) : QListView(parent), hint_(new EmptyHint(this)) {
    setModel(&model_);
    setItemDelegate(new FileItemDelegate(*this, model_));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(false);
    // Tab and a click give the list the keyboard focus; it shows it with its ring.
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::NoDragDrop);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLayoutMode(QListView::Batched);
    setBatchSize(2000);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Base, Color::appBackground());
    setPalette(palette);
    // The hint lies over the viewport without taking its place: clicks, menus and drops on it
    // reach the list.
    hint_->setAttribute(Qt::WA_TransparentForMouseEvents);
    hint_->hide();
    connect(&model_, &FileItemsModel::selectionPainted, viewport(), qOverload<>(&QWidget::update));
    setMode(FileViewMode::list);
}

void FileListView::setMode(FileViewMode mode) {
    mode_ = mode;
    if (mode == FileViewMode::list) {
        setViewMode(QListView::ListMode);
        setGridSize(QSize());
        setSpacing(0);
        setWrapping(false);
        setUniformItemSizes(true);
        setViewportMargins(0, 0, 0, 0);
    } else {
        setViewMode(QListView::IconMode);
        setMovement(QListView::Static);
        setResizeMode(QListView::Adjust);
        setWrapping(true);
        setUniformItemSizes(true);
        setSpacing(0);
        setViewportMargins(8, 8, 8, 8);
        layoutGrid();
    }
    // Switching the view mode (and setting a static movement) turns the viewport's drops off, as
    // the list view takes drops for moving its own items; this list takes them for transfers.
    viewport()->setAcceptDrops(true);
    scheduleDelayedItemsLayout();
}

void FileListView::layoutGrid() {
    if (mode_ != FileViewMode::icon) {
        return;
    }
    // Columns of at least 116 pixels, 8 apart: each grid step holds a column and its share of
    // the gaps, so that the columns fill the width.
    // The list lays out as if a scroll bar were shown, so that showing one never rewraps.
    int width = viewport()->width();
    if (!verticalScrollBar()->isVisible()) {
        width -= style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, verticalScrollBar());
    }
    const GridColumns columns = gridColumns(width);
    setGridSize(QSize(std::max(columns.width, width / columns.count), cellHeight + 8));
}

void FileListView::setEmptyHint(const std::optional<std::pair<QString, QString>>& titleAndSymbol) {
    if (!titleAndSymbol) {
        hint_->hide();
        return;
    }
    hint_->setContent(titleAndSymbol->first, titleAndSymbol->second);
    hint_->show();
    placeHint();
}

void FileListView::placeHint() {
    hint_->adjustSize();
    hint_->move((width() - hint_->width()) / 2, (height() - hint_->height()) / 2);
}

void FileListView::resizeEvent(QResizeEvent* event) {
    QListView::resizeEvent(event);
    layoutGrid();
    placeHint();
}

bool FileListView::viewportEvent(QEvent* event) {
    // The viewport also changes size without the view doing so (its margins in icon mode).
    if (event->type() == QEvent::Resize) {
        layoutGrid();
    }
    return QListView::viewportEvent(event);
}

void FileListView::mousePressEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    pressedRow_ = index.isValid() ? index.row() : -1;
    pressedAt_ = event->position().toPoint();
    QListView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && pressedRow_ >= 0) {
        emit rowClicked(pressedRow_);
    }
}

void FileListView::mouseMoveEvent(QMouseEvent* event) {
    if ((event->buttons() & Qt::LeftButton) && pressedRow_ >= 0 && dragData &&
        (event->position().toPoint() - pressedAt_).manhattanLength() >=
            QApplication::startDragDistance()) {
        const int row = pressedRow_;
        pressedRow_ = -1;
        if (QMimeData* data = dragData(row)) {
            auto* drag = new QDrag(this);
            drag->setMimeData(data);
            const FileItem item = model_.item(row);
            drag->setPixmap(symbols::pixmap(item.icon, 32,
                                            item.isDir ? Color::accent() : tone::secondary(),
                                            devicePixelRatioF()));
            drag->exec(Qt::CopyAction, Qt::CopyAction);
        }
        return;
    }
    QListView::mouseMoveEvent(event);
}

void FileListView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        emit rowDoubleClicked(index.row());
        return;
    }
    QListView::mouseDoubleClickEvent(event);
}

void FileListView::currentToSelection() {
    const std::optional<QString>& key = model_.selectedKey();
    const QModelIndex current = currentIndex();
    if (!key) {
        if (current.isValid()) {
            setCurrentIndex({});
        }
        return;
    }
    if (current.isValid() && model_.item(current.row()).key == *key) {
        return;
    }
    const int row = model_.rowOfKey(*key);
    setCurrentIndex(row >= 0 ? model_.index(row) : QModelIndex());
}

void FileListView::keyPressEvent(QKeyEvent* event) {
    currentToSelection();
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        currentIndex().isValid()) {
        emit rowDoubleClicked(currentIndex().row());
        event->accept();
        return;
    }
    // The list's own keys move its current row: the arrows, Home, End, pages and the start of a
    // name typed. The row reached becomes the selection.
    const QModelIndex before = currentIndex();
    QListView::keyPressEvent(event);
    const QModelIndex after = currentIndex();
    if (after.isValid() && after != before) {
        emit rowClicked(after.row());
    }
}

void FileListView::focusInEvent(QFocusEvent* event) {
    QListView::focusInEvent(event);
    viewport()->update();
}

void FileListView::focusOutEvent(QFocusEvent* event) {
    QListView::focusOutEvent(event);
    viewport()->update();
}

// The focus ring: a line of the accent around the listing while it has the keyboard focus.
void FileListView::paintEvent(QPaintEvent* event) {
    QListView::paintEvent(event);
    if (!hasFocus()) {
        return;
    }
    QPainter painter(viewport());
    QPen pen(Color::accent());
    pen.setWidth(2);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(QRectF(viewport()->rect()).adjusted(1, 1, -1, -1));
}

// The row under the pointer becomes the selection before its menu opens, so the menu never acts
// on a row other than the one highlighted. The event comes from the viewport or from the view
// itself: the global position places it in either case.
void FileListView::contextMenuEvent(QContextMenuEvent* event) {
    const QModelIndex index = indexAt(viewport()->mapFromGlobal(event->globalPos()));
    if (index.isValid()) {
        emit rowClicked(index.row());
        emit rowMenuRequested(index.row(), event->globalPos());
    }
}

namespace {
// A drag that offers a copy is taken as a copy; one that offers none is not taken at all.
bool offersCopy(const QDropEvent* event) {
    return (event->possibleActions() & Qt::CopyAction) != 0;
}
}  // namespace

void FileListView::dragEnterEvent(QDragEnterEvent* event) {
    if (offersCopy(event) && canDrop && canDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FileListView::dragMoveEvent(QDragMoveEvent* event) {
    if (offersCopy(event) && canDrop && canDrop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void FileListView::dragLeaveEvent(QDragLeaveEvent* event) {
    event->accept();
}

void FileListView::dropEvent(QDropEvent* event) {
    if (offersCopy(event) && drop && drop(event->mimeData())) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->setDropAction(Qt::IgnoreAction);
        event->ignore();
    }
}

}  // namespace tarnwick::app::window
